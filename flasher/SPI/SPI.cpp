// Block receiver: header blocks, data blocks (two frames) and the end block,
// byte by byte on USIC0 channel 0 as the application left it (SPI slave, no
// FIFO, single-shot transmit, events off). Every relayed byte comes as a
// transfer pair: the byte is taken from the first transfer, the reply placed
// at once goes out in the second, whose own word is discarded.
//
// Every wait polls SysTick's COUNTFLAG (1 ms period, no interrupt: we run
// inside the application's interrupt handler). A poll of flags that change
// only at scheduled instants lets the emulator skip idle time, so the loops
// never read SysTick's counter except for the short microsecond waits.
//
// Also the upper flash layer (partition erase, page programming with reply).
#include "SPI.h"

#include <XMC1300.h>
#include <bsl_protocol.h>

#include "../flasher.h"

#ifndef SARNET_IDLE_RESTART_S
#define SARNET_IDLE_RESTART_S 600
#endif

unsigned char HeaderBlock[16];
unsigned char DataRx[272];
alignas(4) unsigned char DataFlash[256];
unsigned char NewSession;
unsigned char ReadyPolls;
unsigned char ReadyOwed;
unsigned char GatewayPolls;

namespace {

constexpr uint32_t kReceiveFlags = USIC_PSR_RIF | USIC_PSR_AIF;
constexpr uint32_t kRbufValid = USIC_RBUFSR_RDV0 | USIC_RBUFSR_RDV1;
constexpr uint32_t kFmrClearTdv = USIC_FMR_MTDV_CLEAR;
constexpr uint32_t kIdleMs = SARNET_IDLE_RESTART_S * 1000u;
// The application's clock, which the flasher keeps (MCLK 32 MHz): a constant
// spares the division.
constexpr uint32_t kCyclesPerUs = 32u;
constexpr uint32_t kCyclesPerMs = 1000u * kCyclesPerUs;
// One 8-bit frame at 400 kHz, and a little more for the last edge.
constexpr uint32_t kFrameUs = 8u * 1000000u / 400000u + 4u;

uint32_t IdleMs;  // milliseconds since the last word was heard
unsigned char LastReply;  // the reply SendReply placed last (a pending one before SendFinal)

XMC_USIC_CH_t* Channel() { return USIC0_CH0; }

[[noreturn]] __attribute__((noinline)) void Restart() { NVIC_SystemReset(); }

bool CountFlag() { return (SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) != 0u; }

// Counts a millisecond when SysTick wrapped; true then. Nothing heard for
// the idle bound: the chip restarts into its recorded application.
bool Tick() {
  if (!CountFlag()) {
    return false;
  }
  if (++IdleMs >= kIdleMs) {
    Restart();
  }
  return true;
}

// The next word; inBlock bounds the wait by the block timeout (kBlockLost,
// and a reply still waiting in TBUF is withdrawn).
int RxWord(bool inBlock) {
  uint32_t waited = 0;
  XMC_USIC_CH_t* ch = Channel();
  while ((ch->PSR & kReceiveFlags) == 0u) {
    if (Tick() && inBlock && ++waited >= BSL_BLOCK_TIMEOUT_MS) {
      ch->FMR = kFmrClearTdv;
      return kBlockLost;
    }
  }
  ch->PSCR = kReceiveFlags;
  IdleMs = 0;
  return static_cast<int>(ch->RBUF & 0xFFu);
}

// A gateway that polls with BSL_READY_POLL_BYTE holds the PC's bytes until
// the ready marker: from then on a data block's flash work may follow its
// final reply.
void NotePoll(uint32_t word) {
  if ((word & 0xFFu) == BSL_READY_POLL_BYTE) {
    ReadyPolls = 1;
  }
}

// Empties the receive buffer: flags first, so a word landing meanwhile is
// either drained or flagged afresh.
void Drain() {
  XMC_USIC_CH_t* ch = Channel();
  ch->PSCR = kReceiveFlags;
  for (unsigned n = 0; n < 4u && (ch->RBUFSR & kRbufValid) != 0u; ++n) {
    NotePoll(ch->RBUF);
  }
}

// Sets the timebase to a period of `cycles` from now (COUNTFLAG cleared).
void Period(uint32_t cycles) {
  SysTick->LOAD = cycles - 1u;
  SysTick->VAL = 0u;
}

// Waits us microseconds (one short SysTick period, then the 1 ms period
// again), dropping any word received meanwhile.
void Quiet(uint32_t us) {
  Period(us * kCyclesPerUs);
  while (!CountFlag()) {
    if ((Channel()->PSR & kReceiveFlags) != 0u) {
      Drain();
    }
  }
  Period(kCyclesPerMs);
}

// The first word of a block. Polls (0xFF, BSL_READY_POLL_BYTE) are dropped;
// ']' begins a new session: answered ']' (a gateway that was not reset
// fetches it with the pair's second transfer), then the link is left quiet.
// After a data block's final reply to a gateway that waits for it, the ready
// marker is placed first (the polls that came during the flash work dropped).
int BlockStart() {
  if (ReadyOwed != 0u) {
    ReadyOwed = 0;
    Drain();
    SendByte(Channel(), BSL_READY_MARKER);
  }
  for (;;) {
    const int b = RxWord(false);
    if (b == BSL_POLL_BYTE || b == BSL_READY_POLL_BYTE) {
      continue;
    }
    if (b == BSL_START_BYTE) {
      SendByte(Channel(), BSL_START_BYTE);
      Quiet(BSL_RESTART_QUIET_US);
      NewSession = 1;
      return kBlockLost;
    }
    return b;
  }
}

// Bytes first..last of a block into buf, each answered 0xAA, then the last
// byte (the checksum) into buf[last + 1], whose first transfer carries the
// poll marker (a polling gateway learns it may poll; an older one ignores
// it), and the one before it the ready marker (a gateway that knows it may
// hold the next block for it). 1 = the checksum is the XOR of the bytes,
// 0 = it is not, kBlockLost.
int TakeRest(unsigned char* buf, unsigned first, unsigned last) {
  unsigned char sum = 0;
  for (unsigned i = first; i <= last; ++i) {
    if (i == last) {
      SendByte(Channel(), BSL_READY_MARKER);
    }
    const int b = RxWord(true);
    if (b < 0) {
      return b;
    }
    SendByte(Channel(), BSL_BYTE_OK);
    if (RxWord(true) < 0) {
      return kBlockLost;
    }
    buf[i] = static_cast<unsigned char>(b);
    sum = static_cast<unsigned char>(sum ^ b);
  }
  SendByte(Channel(), BSL_POLL_MARKER);
  const int b = RxWord(true);
  if (b < 0) {
    return b;
  }
  buf[last + 1] = static_cast<unsigned char>(b);
  return b == sum ? 1 : 0;
}

// A block's first byte, answered 0xAA: its value, or kBlockLost. In the
// data phase a wrong type byte is left to the caller to answer at once.
int TakeFirst(unsigned char* to, bool dataPhase) {
  const int b = BlockStart();
  if (b < 0) {
    return b;
  }
  *to = static_cast<unsigned char>(b);
  if (dataPhase && b != BSL_BLOCK_DATA && b != BSL_BLOCK_EOT) {
    return b;
  }
  return SendReply(BSL_BYTE_OK) < 0 ? kBlockLost : b;
}

// After flash work the gateway waited out holding the PC's bytes: the ready
// marker goes out in its next poll, and the words after that poll's are the
// held frame's (any value: no poll can be told from them by its byte). Until
// the marker's frame begins every word is a poll; polls come 40 us apart and
// a frame takes 4 to 20 us, so the poll before the marker's has been read
// when that frame begins, and the marker's own word is the last poll.
void Resume() {
  XMC_USIC_CH_t* ch = Channel();
  ReadyOwed = 0;
  Drain();
  SendByte(ch, BSL_READY_MARKER);
  while ((ch->TCSR & USIC_TCSR_TDV) != 0u) {
    if ((ch->PSR & kReceiveFlags) != 0u) {
      Drain();
    }
    Tick();
  }
  (void)RxWord(true);
}

void CopyHalf(unsigned char* to, const unsigned char* from) {
  for (unsigned i = 0; i < BSL_HALF_PAGE; ++i) {
    to[i] = from[i];
  }
}

}  // namespace

void LinkStart(void) {
  Period(kCyclesPerMs);
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_ENABLE_Msk;
  Drain();
}

extern "C" unsigned char RecieveByte(const XMC_USIC_CH_t* channel) {
  (void)channel;
  return static_cast<unsigned char>(RxWord(false));
}

extern "C" void SendByte(const XMC_USIC_CH_t* channel, uint16_t TxData) {
  XMC_USIC_CH_t* ch = const_cast<XMC_USIC_CH_t*>(channel);
  // Bounded by the idle restart: a word the master never takes ends in a reset.
  while ((ch->TCSR & USIC_TCSR_TDV) != 0u) {
    Tick();
  }
  ch->PSCR = USIC_PSR_TBIF;
  ch->TBUF[XMC_SPI_CH_MODE_STANDARD] = TxData;
}

int TakeWord(void) { return RxWord(true); }

int SendReply(unsigned char r) {
  LastReply = r;
  SendByte(Channel(), r);
  return RxWord(true) < 0 ? kBlockLost : kBlockOk;
}

void SendFinal(unsigned char r) {
  // A word already waiting: the gateway polls (one with fixed waits fetches once).
  if ((Channel()->RBUFSR & kRbufValid) != 0u) {
    GatewayPolls = 1;
  }
  Drain();
  SendByte(Channel(), r);
  const int w = RxWord(false);
  NotePoll(static_cast<uint32_t>(w));
  ReadyOwed = ReadyPolls != 0u && LastReply == BSL_PROGRAM_PENDING ? 1u : 0u;
}

void ReplyTaken(unsigned char r) {
  Drain();
  SendByte(Channel(), r);
  // Taken: TBUF reads empty once the frame carrying it began; then let the
  // frame end before anything stops the channel.
  while ((Channel()->TCSR & USIC_TCSR_TDV) != 0u) {
    Tick();
  }
  Quiet(kFrameUs);
}

void RestartChip(void) { Restart(); }

void ReplyAndRestart(unsigned char r) {
  ReplyTaken(r);
  Restart();
}

bool SameAsFlash(uint32_t adr, const unsigned char* buf) {
  const volatile uint32_t* flash = reinterpret_cast<const volatile uint32_t*>(adr);
  const uint32_t* ram = reinterpret_cast<const uint32_t*>(buf);
  for (unsigned i = 0; i < SARNET_PAGE_SIZE / 4u; ++i) {
    if (flash[i] != ram[i]) {
      return false;
    }
  }
  return true;
}

extern "C" int WaitForHeader(void) {
  const int b = TakeFirst(HeaderBlock, false);
  // The XOR runs along with the bytes so that the verdict after byte 15 is
  // ready within the gap before the master's next transfer.
  const int ok = b < 0 ? b : TakeRest(HeaderBlock, 1, 14);
  if (ok < 0) {
    return kBlockLost;
  }
  if (b == BSL_BLOCK_EOT && ok) {
    return kBlockEnd;
  }
  // Type, then mode, then checksum: the first failing test decides.
  const unsigned char mode = HeaderBlock[1];
  const bool known = mode == BSL_MODE_PROGRAM || mode == BSL_MODE_SELECT_PARTITION || mode == BSL_MODE_QUERY;
  const unsigned char r = b != BSL_BLOCK_HEADER ? BSL_ERR_BLOCK_TYPE
                          : !known              ? BSL_ERR_MODE
                          : !ok                 ? BSL_ERR_CHECKSUM
                                                : 0;
  if (r != 0) {
    SendReply(r);
    return kBlockRejected;
  }
  return kBlockOk;
}

extern "C" int WaitForDataBlock(void (*held)(void)) {
  const int b = TakeFirst(DataRx, true);
  if (b < 0) {
    return kBlockLost;
  }
  if (b != BSL_BLOCK_DATA && b != BSL_BLOCK_EOT) {
    SendReply(BSL_ERR_BLOCK_TYPE);  // at once, in the second transfer of byte 0
    return kBlockRejected;
  }
  // First frame: byte 1 (tag), page bytes 0-127 at 2-129, fill, checksum at
  // 135. The end block's bytes land in positions the next block rewrites.
  int ok = TakeRest(DataRx, 1, b == BSL_BLOCK_EOT ? 14 : 134);
  if (ok < 0) {
    return kBlockLost;
  }
  if (!ok) {
    SendReply(BSL_ERR_CHECKSUM);
    if (b == BSL_BLOCK_EOT) {
      DataRx[0] = 0xFF;
    }
    return kBlockRejected;
  }
  if (b == BSL_BLOCK_EOT) {
    return kBlockEnd;  // the caller answers it
  }
  if (held != nullptr && ReadyPolls != 0u && DataRx[1] != BSL_MANIFEST_TAG) {
    // Answered pending, so the gateway polls and then holds the second frame
    // for the ready marker: one erase (the page's, else the status page's)
    // runs while the frame comes in, and only the program is left after the
    // block. At 115200 Bd a frame lasts 12 ms and the gateway relays what it
    // held before it ends; erase and program in one hold would outlast it.
    if (SendReply(BSL_PROGRAM_PENDING) < 0) {
      return kBlockLost;
    }
    SendFinal(BSL_ACK);
    CopyHalf(DataFlash, DataRx + 2);  // now: the held bytes follow the marker at once
    held();
    Resume();
  } else {
    if (SendReply(BSL_ACK) < 0) {
      return kBlockLost;
    }
    CopyHalf(DataFlash, DataRx + 2);  // the second frame lands on top of these
  }

  // Second frame: page bytes 128-255, fill, checksum, at DataRx[128..263].
  ok = TakeRest(DataRx + 128, 0, 134);
  // The gateway starts its wait at once; the transfer that takes 0xBB is the
  // pair's second, within the block. A manifest block is answered 0xCC: its
  // signature check and the erase that follows outlast a page's bound.
  if (ok < 0 || SendReply(DataRx[1] == BSL_MANIFEST_TAG ? BSL_ERASE_PENDING : BSL_PROGRAM_PENDING) < 0) {
    return kBlockLost;
  }
  if (!ok) {
    SendFinal(BSL_ERR_CHECKSUM);
    return kBlockRejected;
  }
  CopyHalf(DataFlash + BSL_HALF_PAGE, DataRx + 128);
  return kBlockOk;
}

// Flash work: second stage only (flasher.ld puts .Sarnet.Stage2* there).
extern "C" __attribute__((section(".Sarnet.Stage2.erase"))) int EraseSector(const TSectorTableEntry* aSectorTable) {
  for (const TSectorTableEntry* e = aSectorTable; e->Size != 0u; ++e) {
    if (XMC1300_TestEmpty(e->StartAddr, e->Size) != 0 && XMC1300_PFLASH_EraseSector(e->StartAddr) != 0) {
      return 0;
    }
  }
  return 1;
}
