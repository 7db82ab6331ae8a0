// Block receiver: header blocks, data blocks (two frames) and the end block,
// byte by byte on USIC0 channel 0 as the application left it (SPI slave, no
// FIFO, events off). Every relayed byte comes as a transfer pair: the byte is
// taken from the first transfer, the reply placed at once goes out in the
// second, whose own word is discarded.
//
// Also the upper flash layer (partition erase, page programming with reply).
#include "SPI.h"

#include <bsl_protocol.h>

#include "../flasher.h"

unsigned char HeaderBlock[16];
unsigned char DataRx[272];
alignas(4) unsigned char DataFlash[256];

namespace {

constexpr uint32_t kReceiveFlags =
    XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION | XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION;

XMC_USIC_CH_t* Channel() { return USIC0_CH0; }

// Takes one byte and answers it with r.
unsigned char TakeByte(unsigned char r) {
  const unsigned char b = RecieveByte(Channel());
  SendByte(Channel(), r);
  (void)RecieveByte(Channel());
  return b;
}

}  // namespace

extern "C" unsigned char RecieveByte(const XMC_USIC_CH_t* channel) {
  XMC_USIC_CH_t* ch = const_cast<XMC_USIC_CH_t*>(channel);
  while ((XMC_SPI_CH_GetStatusFlag(ch) & kReceiveFlags) == 0u) {
  }
  XMC_SPI_CH_ClearStatusFlag(ch, XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION);
  XMC_SPI_CH_ClearStatusFlag(ch, XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION);
  return static_cast<unsigned char>(XMC_SPI_CH_GetReceivedData(ch));
}

extern "C" void SendByte(const XMC_USIC_CH_t* channel, uint16_t TxData) {
  XMC_SPI_CH_Transmit(const_cast<XMC_USIC_CH_t*>(channel), TxData, XMC_SPI_CH_MODE_STANDARD);
}

void SendReply(unsigned char r) {
  SendByte(Channel(), r);
  (void)RecieveByte(Channel());
}

extern "C" int WaitForHeader(void) {
  // The XOR runs along with the bytes so that the verdict after byte 15 is
  // ready within the gap before the master's next transfer.
  unsigned char sum = 0;
  HeaderBlock[0] = TakeByte(BSL_BYTE_OK);
  for (unsigned i = 1; i < 15; ++i) {
    HeaderBlock[i] = TakeByte(BSL_BYTE_OK);
    sum = static_cast<unsigned char>(sum ^ HeaderBlock[i]);
  }
  HeaderBlock[15] = RecieveByte(Channel());
  if (HeaderBlock[0] != BSL_BLOCK_HEADER) {
    SendReply(BSL_ERR_BLOCK_TYPE);
    return 0;
  }
  if (HeaderBlock[1] != BSL_MODE_PROGRAM && HeaderBlock[1] != BSL_MODE_SELECT_PARTITION) {
    SendReply(BSL_ERR_MODE);
    return 0;
  }
  if (sum != HeaderBlock[15]) {
    SendReply(BSL_ERR_CHECKSUM);
    return 0;
  }
  return 1;
}

extern "C" int WaitForDataBlock(void) {
  DataRx[0] = RecieveByte(Channel());

  if (DataRx[0] == BSL_BLOCK_EOT) {
    SendReply(BSL_BYTE_OK);
    unsigned char sum = 0;
    for (unsigned i = 1; i < 15; ++i) {
      sum = static_cast<unsigned char>(sum ^ TakeByte(BSL_BYTE_OK));
    }
    if (RecieveByte(Channel()) == sum) {
      return 0;  // correct end block: the caller answers it
    }
    SendReply(BSL_ERR_CHECKSUM);
    DataRx[0] = 0xFF;
    return 0;
  }
  if (DataRx[0] != BSL_BLOCK_DATA) {
    SendReply(BSL_ERR_BLOCK_TYPE);
    return 0;
  }

  // First frame: byte 1 (tag), page bytes 0-127 at 2-129, fill, checksum.
  SendReply(BSL_BYTE_OK);
  unsigned char sum = 0;
  for (unsigned i = 1; i < 135; ++i) {
    DataRx[i] = TakeByte(BSL_BYTE_OK);
    sum = static_cast<unsigned char>(sum ^ DataRx[i]);
  }
  DataRx[135] = RecieveByte(Channel());
  if (DataRx[135] != sum) {
    SendReply(BSL_ERR_CHECKSUM);
    return 0;
  }
  SendReply(BSL_ACK);
  // The second frame lands on top of these positions.
  for (unsigned i = 0; i < 128; ++i) {
    DataFlash[i] = DataRx[2 + i];
  }

  // Second frame: page bytes 128-255, fill, checksum, at DataRx[128..263].
  sum = 0;
  for (unsigned i = 0; i < 135; ++i) {
    DataRx[128 + i] = TakeByte(BSL_BYTE_OK);
    sum = static_cast<unsigned char>(sum ^ DataRx[128 + i]);
  }
  DataRx[263] = RecieveByte(Channel());
  SendReply(BSL_PROGRAM_PENDING);  // the gateway starts its wait at once
  if (DataRx[263] != sum) {
    SendReply(BSL_ERR_CHECKSUM);  // fetched by the gateway's third transfer
    return 0;
  }
  for (unsigned i = 0; i < 128; ++i) {
    DataFlash[128 + i] = DataRx[128 + i];
  }
  return 1;
}

extern "C" int EraseSector(const TSectorTableEntry* aSectorTable) {
  for (const TSectorTableEntry* e = aSectorTable; e->Size != 0u; ++e) {
    if (XMC1300_TestEmpty(e->StartAddr, e->Size) != 0 && XMC1300_PFLASH_EraseSector(e->StartAddr) != 0) {
      return 0;
    }
  }
  return 1;
}

extern "C" int ProgramFlashPage(uint32_t dwPageAddr, const unsigned char* Data) {
  if ((dwPageAddr & 0xFFu) != 0u) {
    SendReply(BSL_ERR_ADDRESS);
    return 0;
  }
  if (XMC1300_PFLASH_ProgramPage(dwPageAddr, Data) != 0) {
    SendReply(BSL_ERR_PROGRAM);
    return 0;
  }
  SendReply(BSL_ACK);
  return 1;
}
