// Host side of the block protocol: frames, reply reads and their meaning,
// the handshake and the hand-back of a session that did not update.
#include "halvex/bsl.h"

#include <algorithm>
#include <iterator>

#include "bsl_protocol.h"
#include "halvex/errors.h"

namespace {

// Slice of a read or pause while port->cancel may be set: how soon Ctrl-C
// takes effect while the target erases or programs.
constexpr uint32_t kCancelSliceMs = 100;
// After the first byte of an answer, the rest of it follows within this gap.
constexpr uint32_t kAnswerGapMs = 50;
constexpr int kAnswerMaxBytes = 64;

bool Cancelled(const TComPort* port) { return port->cancel != nullptr && port->cancel->load(); }

// One byte within `bound`, in slices when it may be cancelled.
bool ReadOne(TComPort* port, uint8_t* byte, uint32_t bound, bool honourCancel = true) {
  port->lastBoundMs = bound;
  if (!honourCancel || port->cancel == nullptr) return port->link->ReadByte(byte, bound);
  uint32_t left = bound;
  for (;;) {
    if (Cancelled(port)) return false;
    const uint32_t slice = std::min(left, kCancelSliceMs);
    if (port->link->ReadByte(byte, slice)) return true;
    if (port->link->Failed()) return false;
    left -= slice;
    if (left == 0) return false;
  }
}

void Pause(TComPort* port, uint32_t ms) {
  if (port->cancel == nullptr) {
    port->link->SleepMs(ms);
    return;
  }
  while (ms > 0 && !Cancelled(port)) {
    const uint32_t slice = std::min(ms, kCancelSliceMs);
    port->link->SleepMs(slice);
    ms -= slice;
  }
}

// Why a read gave no byte: the user, the line, or a silent board.
uint32_t NoReplyCode(const TComPort* port) {
  if (Cancelled(port)) return HOST_ERR_INTERRUPTED;
  if (port->link->Failed()) return HOST_ERR_PORT_LOST;
  return HOST_ERR_UNKNOWN;
}

// One reply byte within the port's bound; remembers what came for the front end.
bool ReadReply(TComPort* port, uint8_t* reply) {
  uint8_t byte = 0;
  const bool got = ReadOne(port, &byte, port->readTimeoutMs);
  port->lastReply = got ? byte : HALVEX_NO_REPLY;
  *reply = got ? byte : 0;
  return got;
}

// Replies of a select and of a program header differ only in where they
// leave the target; an end block knows no 0x50 and no 0xE8, but 0xF9.
constexpr TBslReply kSelectReplies[] = {
    {BSL_ACK, 0, BslPhase::HeaderWait},
    {BSL_HEADER_ACK_ALT, 0, BslPhase::HeaderWait},
    {BSL_ERR_PARTITION, BSL_ERR_PARTITION, BslPhase::HeaderWait},
    {BSL_ERR_FALLBACK, BSL_ERR_FALLBACK, BslPhase::HeaderWait},
    {BSL_ERR_FLASHER, BSL_ERR_FLASHER, BslPhase::HeaderWait},
    {BSL_ERR_TIMEOUT, BSL_ERR_TIMEOUT, BslPhase::HeaderWait},
    {BSL_ERR_PROTECTION, BSL_ERR_PROTECTION, BslPhase::HeaderWait},
    {BSL_ERR_PROGRAM, BSL_ERR_PROGRAM, BslPhase::HeaderWait},
    {BSL_ERR_ERASE, BSL_ERR_ERASE, BslPhase::HeaderWait},
    {BSL_ERR_ADDRESS, BSL_ERR_ADDRESS, BslPhase::HeaderWait},
    {BSL_ERR_CHECKSUM, BSL_ERR_CHECKSUM, BslPhase::HeaderWait},
    {BSL_ERR_MODE, BSL_ERR_MODE, BslPhase::HeaderWait},
    {BSL_ERR_BLOCK_TYPE, BSL_ERR_BLOCK_TYPE, BslPhase::HeaderWait},
};

constexpr TBslReply kProgramHeaderReplies[] = {
    {BSL_ACK, 0, BslPhase::DataPhase},
    {BSL_ACK_CHECKED, 0, BslPhase::DataPhase},  // the flasher checks length and CRC-32
    {BSL_ERR_PARTITION, BSL_ERR_PARTITION, BslPhase::HeaderWait},
    {BSL_ERR_FALLBACK, BSL_ERR_FALLBACK, BslPhase::HeaderWait},
    {BSL_ERR_FLASHER, BSL_ERR_FLASHER, BslPhase::HeaderWait},
    {BSL_ERR_TIMEOUT, BSL_ERR_TIMEOUT, BslPhase::HeaderWait},
    {BSL_ERR_PROTECTION, BSL_ERR_PROTECTION, BslPhase::HeaderWait},
    {BSL_ERR_PROGRAM, BSL_ERR_PROGRAM, BslPhase::HeaderWait},
    {BSL_ERR_ERASE, BSL_ERR_ERASE, BslPhase::HeaderWait},
    {BSL_ERR_ADDRESS, BSL_ERR_ADDRESS, BslPhase::HeaderWait},
    {BSL_ERR_CHECKSUM, BSL_ERR_CHECKSUM, BslPhase::HeaderWait},
    {BSL_ERR_MODE, BSL_ERR_MODE, BslPhase::HeaderWait},
    {BSL_ERR_BLOCK_TYPE, BSL_ERR_BLOCK_TYPE, BslPhase::HeaderWait},
};

// Every reply but an acknowledgement ends the data phase.
constexpr TBslReply kDataFrameReplies[] = {
    {BSL_ACK, 0, BslPhase::DataPhase},
    {BSL_ERR_TIMEOUT, BSL_ERR_TIMEOUT, BslPhase::HeaderWait},
    {BSL_ERR_BLOCK_TYPE, BSL_ERR_BLOCK_TYPE, BslPhase::HeaderWait},
    {BSL_ERR_CHECKSUM, BSL_ERR_CHECKSUM, BslPhase::HeaderWait},
    {BSL_ERR_ADDRESS, BSL_ERR_ADDRESS, BslPhase::HeaderWait},
    {BSL_ERR_PROGRAM, BSL_ERR_PROGRAM, BslPhase::HeaderWait},
    {BSL_ERR_VERIFY, BSL_ERR_VERIFY, BslPhase::HeaderWait},
    // A board with a key, at the manifest block (or a first page without one): nothing erased.
    {BSL_ERR_UNSIGNED, BSL_ERR_UNSIGNED, BslPhase::HeaderWait},
    {BSL_ERR_UNKNOWN_KEY, BSL_ERR_UNKNOWN_KEY, BslPhase::HeaderWait},
    {BSL_ERR_BAD_SIGNATURE, BSL_ERR_BAD_SIGNATURE, BslPhase::HeaderWait},
    {BSL_ERR_BELOW_FLOOR, BSL_ERR_BELOW_FLOOR, BslPhase::HeaderWait},
    {BSL_ERR_ERASE, BSL_ERR_ERASE, BslPhase::HeaderWait},  // a page erased just before its write
};

// A failed commit (0xF9, 0xFA) restarts the target into its recorded image.
constexpr TBslReply kEndBlockReplies[] = {
    {BSL_ACK, 0, BslPhase::Committed},
    {BSL_ERR_TIMEOUT, BSL_ERR_TIMEOUT, BslPhase::HeaderWait},
    {BSL_ERR_PROTECTION, BSL_ERR_PROTECTION, BslPhase::HeaderWait},
    {BSL_ERR_VERIFY, BSL_ERR_VERIFY, BslPhase::Restarting},
    {BSL_ERR_PROGRAM, BSL_ERR_PROGRAM, BslPhase::Restarting},
    // The pages are not the image the manifest signed: not recorded.
    {BSL_ERR_BAD_SIGNATURE, BSL_ERR_BAD_SIGNATURE, BslPhase::Restarting},
    {BSL_ERR_ERASE, BSL_ERR_ERASE, BslPhase::HeaderWait},
    {BSL_ERR_ADDRESS, BSL_ERR_ADDRESS, BslPhase::HeaderWait},
    {BSL_ERR_CHECKSUM, BSL_ERR_CHECKSUM, BslPhase::HeaderWait},
    {BSL_ERR_MODE, BSL_ERR_MODE, BslPhase::HeaderWait},
    {BSL_ERR_BLOCK_TYPE, BSL_ERR_BLOCK_TYPE, BslPhase::HeaderWait},
};

// The result code of `reply` after `block`; applies its phase when it is known.
uint32_t Apply(TComPort* port, TBslBlock block, uint8_t reply) {
  const TBslReply* entry = BSL_FindReply(block, reply);
  if (entry == nullptr) return HOST_ERR_UNKNOWN;
  port->phase = entry->phase;
  return entry->result;
}

// ']' out, then the answer: true when ']' is anywhere in it. `first` gets the
// first other byte (or HALVEX_NO_REPLY).
bool StartByteAnswered(TComPort* port, bool honourCancel, int* first) {
  const uint8_t chWrite = BSL_START_BYTE;
  port->link->Write(&chWrite, 1);
  // Not a read's work: a gateway after its reset echoes ']' before it clocks
  // it to the target, whose application then copies the flasher in; the
  // next block must not come before the flasher listens.
  port->link->SleepMs(2);
  *first = HALVEX_NO_REPLY;
  uint32_t wait = std::min(port->readTimeoutMs, HALVEX_HANDSHAKE_REPLY_MS);
  for (int n = 0; n < kAnswerMaxBytes; ++n) {
    uint8_t b = 0;
    if (!ReadOne(port, &b, wait, honourCancel)) break;
    if (b == BSL_START_BYTE) return true;
    if (*first == HALVEX_NO_REPLY) *first = b;
    wait = kAnswerGapMs;
  }
  port->lastBoundMs = std::min(port->readTimeoutMs, HALVEX_HANDSHAKE_REPLY_MS);
  return false;
}

// The result of a frame's reply that is not an acknowledgement.
uint32_t FrameError(uint8_t reply) {
  const TBslReply* entry = BSL_FindReply(TBslBlock::DataFrame, reply);
  return entry != nullptr && entry->result != 0 ? entry->result : HOST_ERR_UNKNOWN;
}

}  // namespace

const TBslReply* BSL_ReplyTable(TBslBlock block, size_t* count) {
  switch (block) {
    case TBslBlock::Select:
      *count = std::size(kSelectReplies);
      return kSelectReplies;
    case TBslBlock::ProgramHeader:
      *count = std::size(kProgramHeaderReplies);
      return kProgramHeaderReplies;
    case TBslBlock::DataFrame:
      *count = std::size(kDataFrameReplies);
      return kDataFrameReplies;
    case TBslBlock::EndBlock:
      break;
  }
  *count = std::size(kEndBlockReplies);
  return kEndBlockReplies;
}

const TBslReply* BSL_FindReply(TBslBlock block, uint8_t reply) {
  size_t count = 0;
  const TBslReply* table = BSL_ReplyTable(block, &count);
  for (size_t i = 0; i < count; ++i)
    if (table[i].reply == reply) return &table[i];
  return nullptr;
}

uint32_t BSL_Init(TComPort* port) {
  port->phase = BslPhase::Unknown;
  port->selected = false;
  port->pagesAcked = 0;
  port->endBlockSent = false;
  port->checkedHeader = false;
  port->link->Flush();
  port->lastReply = HALVEX_NO_REPLY;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A gateway that was not reset relays ']' to the application, which
    // starts its flasher and answers nothing useful; a half-sent block of an
    // earlier run is dropped by the flasher after its own quiet time.
    if (attempt == 1 && !BSL_WaitQuiet(port, BSL_HOST_QUIET_MS)) break;
    if (Cancelled(port)) return HOST_ERR_INTERRUPTED;
    int first = HALVEX_NO_REPLY;
    if (StartByteAnswered(port, true, &first)) {
      port->lastReply = BSL_START_BYTE;
      port->phase = BslPhase::HeaderWait;
      return 0;
    }
    if (first != HALVEX_NO_REPLY) port->lastReply = first;  // what the board said instead, in any try
    if (Cancelled(port) || port->link->Failed()) break;
  }
  const uint32_t why = NoReplyCode(port);
  return why == HOST_ERR_UNKNOWN ? HOST_ERR_BSL_INIT : why;
}

bool BSL_WaitQuiet(TComPort* port, uint32_t quietMs) {
  // Bounded by bytes, not time: a line that chatters forever still ends it.
  for (int n = 0; n < 65536; ++n) {
    uint8_t b;
    if (!port->link->ReadByte(&b, quietMs)) break;
  }
  return !port->link->Failed();
}

THandBack BSL_HandBack(TComPort* port) {
  if (port->link->Failed() || !BSL_WaitQuiet(port, BSL_HOST_QUIET_MS)) return THandBack::LinkDown;
  int first = HALVEX_NO_REPLY;
  // A second try after a quiet line when the first ']' got an answer other
  // than ']': a flasher that was still busy when the gateway gave up on its
  // reply takes the first ']' as that reply's fetch. A silent line gets no
  // second try.
  const bool answered = StartByteAnswered(port, false, &first);
  if (!answered && (first == HALVEX_NO_REPLY || port->link->Failed() || !BSL_WaitQuiet(port, BSL_HOST_QUIET_MS) ||
                    !StartByteAnswered(port, false, &first))) {
    return port->link->Failed() ? THandBack::LinkDown : THandBack::OldFlasher;
  }
  // ']' came back, so the flasher is at its header wait in a new session:
  // there an end block restarts it into its application, writing nothing.
  uint8_t chWrite[BSL_HEADER_LEN];
  bsl_build_eot(chWrite);
  port->link->Write(chWrite, sizeof(chWrite));
  uint8_t reply = 0;
  const bool got = ReadOne(port, &reply, port->readTimeoutMs, false);
  // BSL_HANDED_BACK, or BSL_ACK from a flasher before the query.
  if (got && (reply == BSL_HANDED_BACK || reply == BSL_ACK)) {
    port->phase = BslPhase::Restarting;
    return THandBack::Restarted;
  }
  return port->link->Failed() ? THandBack::LinkDown : THandBack::OldFlasher;
}

uint32_t BSL_HandBackBoundMs(const TComPort& port) {
  const uint32_t startByte = 2 + std::min(port.readTimeoutMs, HALVEX_HANDSHAKE_REPLY_MS) + kAnswerMaxBytes * kAnswerGapMs;
  return 2 * BSL_HOST_QUIET_MS + 2 * startByte + 1 + port.readTimeoutMs;
}

uint32_t BSL_SendHeaderBlock(TComPort* port, TBslHeader header) {
  if (Cancelled(port)) return HOST_ERR_INTERRUPTED;
  uint8_t chWrite[BSL_HEADER_LEN];
  if (header.mode == BSL_MODE_PROGRAM) {
    bsl_build_program_header(chWrite, header.address, header.length, header.crc);
  } else {
    bsl_build_header(chWrite, header.mode, header.address);
  }
  port->link->Write(chWrite, sizeof(chWrite));
  uint8_t chRead = 0;
  const bool got = ReadReply(port, &chRead);
  if (!got) return NoReplyCode(port);
  // The next block goes out at once: every reply is read whole, so no pause
  // is needed to keep the blocks apart.
  const TBslBlock block = header.mode == BSL_MODE_PROGRAM ? TBslBlock::ProgramHeader : TBslBlock::Select;
  const uint32_t result = Apply(port, block, chRead);
  if (result == 0 && header.mode == BSL_MODE_SELECT_PARTITION) port->selected = true;
  if (result == 0 && header.mode == BSL_MODE_PROGRAM) port->checkedHeader = chRead == BSL_ACK_CHECKED;
  return result;
}

uint32_t BSL_SelectPartition(TComPort* port, TDownloadOptions options) {
  // Only 1 and 2 have a defined select value; never put anything else on the wire.
  if (options.partition != 1 && options.partition != 2) return HOST_ERR_UNKNOWN;
  TBslHeader header{BSL_MODE_SELECT_PARTITION, bsl_select_value(options.partition)};
  return BSL_SendHeaderBlock(port, header);
}

uint32_t BSL_SendDataBlock(TComPort* port, TBslData data, uint32_t pagePauseMs) {
  if (Cancelled(port)) return HOST_ERR_INTERRUPTED;
  uint8_t chRead[2] = {0, 0};
  uint8_t chWrite[BSL_FRAME_LEN];
  bsl_build_frame1(chWrite, data.page, data.tag);
  port->link->Write(chWrite, sizeof(chWrite));
  const bool gotA = ReadReply(port, &chRead[0]);
  const int replyA = port->lastReply;
  // Ctrl-C or a lost line while the first reply is awaited: the block is left
  // half-sent, which the flasher drops after its block time-out.
  if (!gotA && NoReplyCode(port) != HOST_ERR_UNKNOWN) return NoReplyCode(port);
  // Otherwise the second frame goes out whatever the first reply was: the
  // target counts bytes, and the block is only ever abandoned whole.
  bsl_build_frame2(chWrite, data.page);
  port->link->Write(chWrite, sizeof(chWrite));
  if (pagePauseMs > 0) Pause(port, pagePauseMs);
  const bool gotB = ReadReply(port, &chRead[1]);
  if (gotA && chRead[0] == BSL_ACK && gotB && chRead[1] == BSL_ACK) {
    port->pagesAcked++;
    return 0;
  }
  // Any reply but two acknowledgements ends the data phase, even one the
  // table does not know.
  if (gotA || gotB) port->phase = BslPhase::HeaderWait;
  // The first reply that is not an acknowledgement names the fault; a reply
  // after a failed first frame only reflects the target's lost step.
  if (!(gotA && chRead[0] == BSL_ACK)) {
    port->lastReply = replyA;
    return gotA ? FrameError(chRead[0]) : HOST_ERR_UNKNOWN;
  }
  return gotB ? FrameError(chRead[1]) : NoReplyCode(port);
}

uint32_t BSL_SendEOTBlock(TComPort* port) {
  if (Cancelled(port)) return HOST_ERR_INTERRUPTED;
  uint8_t chWrite[BSL_HEADER_LEN];
  bsl_build_eot(chWrite);
  if (port->phase == BslPhase::DataPhase) port->endBlockSent = true;
  port->link->Write(chWrite, sizeof(chWrite));
  uint8_t chRead = 0;
  // The commit is under way: Ctrl-C no longer stops this read.
  const std::atomic<bool>* cancel = port->cancel;
  port->cancel = nullptr;
  const bool got = ReadReply(port, &chRead);
  port->cancel = cancel;
  if (!got) return NoReplyCode(port);
  return Apply(port, TBslBlock::EndBlock, chRead);
}
