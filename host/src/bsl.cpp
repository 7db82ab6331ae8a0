// Host side of the block protocol: frames, reply reads and their meaning.
#include "halvex/bsl.h"

#include "bsl_protocol.h"
#include "halvex/errors.h"

namespace {

// One reply byte within the port's bound; remembers what came for the front end.
bool ReadReply(TComPort* port, uint8_t* reply) {
  uint8_t byte = 0;
  const bool got = port->link->ReadByte(&byte, port->readTimeoutMs);
  port->lastReply = got ? byte : HALVEX_NO_REPLY;
  *reply = got ? byte : 0;
  return got;
}

uint32_t ClassifyHeaderReply(bool got, uint8_t reply) {
  if (!got) return HOST_ERR_UNKNOWN;
  switch (reply) {
    case BSL_ACK:
    case BSL_HEADER_ACK_ALT:
      return 0;
    case BSL_ERR_PARTITION:
    case BSL_ERR_PROTECTION:
    case BSL_ERR_PROGRAM:
    case BSL_ERR_ERASE:
    case BSL_ERR_ADDRESS:
    case BSL_ERR_CHECKSUM:
    case BSL_ERR_MODE:
    case BSL_ERR_BLOCK_TYPE:
      return reply;
    default:
      return HOST_ERR_UNKNOWN;
  }
}

uint32_t ClassifyEotReply(bool got, uint8_t reply) {
  if (!got) return HOST_ERR_UNKNOWN;
  switch (reply) {
    case BSL_ACK:
      return 0;
    case BSL_ERR_PROTECTION:
    case BSL_ERR_PROGRAM:
    case BSL_ERR_ERASE:
    case BSL_ERR_ADDRESS:
    case BSL_ERR_CHECKSUM:
    case BSL_ERR_MODE:
    case BSL_ERR_BLOCK_TYPE:
      return reply;
    default:
      return HOST_ERR_UNKNOWN;
  }
}

uint32_t ClassifyFrameError(bool got, uint8_t reply) {
  if (!got) return HOST_ERR_UNKNOWN;
  switch (reply) {
    case BSL_ERR_BLOCK_TYPE:
    case BSL_ERR_CHECKSUM:
    case BSL_ERR_ADDRESS:
    case BSL_ERR_PROGRAM:
    case BSL_ERR_VERIFY:
      return reply;
    default:
      return HOST_ERR_UNKNOWN;
  }
}

}  // namespace

uint32_t BSL_Init(TComPort* port) {
  const uint8_t chWrite = BSL_START_BYTE;
  port->link->Write(&chWrite, 1);
  port->link->SleepMs(2);
  uint8_t chRead = 0;
  const bool got = ReadReply(port, &chRead);
  return got && chRead == BSL_START_BYTE ? 0 : HOST_ERR_BSL_INIT;
}

uint32_t BSL_SendHeaderBlock(TComPort* port, TBslHeader header) {
  uint8_t chWrite[BSL_HEADER_LEN];
  bsl_build_header(chWrite, header.mode, header.address);
  port->link->Write(chWrite, sizeof(chWrite));
  uint8_t chRead = 0;
  const bool got = ReadReply(port, &chRead);
  port->link->SleepMs(1);
  return ClassifyHeaderReply(got, chRead);
}

uint32_t BSL_SelectPartition(TComPort* port, TDownloadOptions options) {
  // Only 1 and 2 have a defined select value; never put anything else on the wire.
  if (options.partition != 1 && options.partition != 2) return HOST_ERR_UNKNOWN;
  TBslHeader header{BSL_MODE_SELECT_PARTITION, bsl_select_value(options.partition)};
  return BSL_SendHeaderBlock(port, header);
}

uint32_t BSL_SendDataBlock(TComPort* port, TBslData data, uint32_t pagePauseMs) {
  uint8_t chRead[2] = {0, 0};
  uint8_t chWrite[BSL_FRAME_LEN];
  bsl_build_frame1(chWrite, data.page, data.tag);
  port->link->Write(chWrite, sizeof(chWrite));
  const bool gotA = ReadReply(port, &chRead[0]);
  const int replyA = port->lastReply;
  // The second frame goes out whatever the first reply was: the target counts
  // bytes, and the block is only ever abandoned whole.
  bsl_build_frame2(chWrite, data.page);
  port->link->Write(chWrite, sizeof(chWrite));
  if (pagePauseMs > 0) port->link->SleepMs(pagePauseMs);
  const bool gotB = ReadReply(port, &chRead[1]);
  if (gotA && chRead[0] == BSL_ACK && gotB && chRead[1] == BSL_ACK) return 0;
  // The first reply that is not an acknowledgement names the fault; a reply
  // after a failed first frame only reflects the target's lost step.
  if (!(gotA && chRead[0] == BSL_ACK)) {
    port->lastReply = replyA;
    return ClassifyFrameError(gotA, chRead[0]);
  }
  return ClassifyFrameError(gotB, chRead[1]);
}

uint32_t BSL_SendEOTBlock(TComPort* port) {
  uint8_t chWrite[BSL_HEADER_LEN];
  bsl_build_eot(chWrite);
  port->link->Write(chWrite, sizeof(chWrite));
  port->link->SleepMs(1);
  uint8_t chRead = 0;
  const bool got = ReadReply(port, &chRead);
  port->link->SleepMs(1);
  return ClassifyEotReply(got, chRead);
}
