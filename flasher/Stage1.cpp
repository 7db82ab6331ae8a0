// Sarnet's first stage: the 2 KB every application copies from the store and
// calls. It holds the link layer (SPI/SPI.cpp) and this loop, enough to answer
// the host and to hand the chip back on its own; the rest of the flasher (the
// second stage: erase, program, commit, the query) lies in flash right after the
// store and is copied in and checked only when a select or a query header asks
// for it, within that header's pending reply, so the hand-off itself costs
// nothing more.
//
// A second stage that does not check (a board provisioned with a damaged or
// missing flasher area) is never run: the select is answered BSL_ERR_FLASHER and
// nothing is written; a hand-back still restarts the application.
#include <XMC1300.h>
#include <bsl_image.h>
#include <bsl_protocol.h>

#include "SPI/SPI.h"
#include "flasher.h"

namespace {

constexpr uint32_t kStoreSize = XMC_FLASHER_STORE_SIZE;
constexpr uint32_t kAreaSize = XMC_FLASHER_AREA_SIZE;

// Filled in after the link: the second stage's length and CRC-32 (flasher.ld).
struct Stage2Check {
  uint32_t length;
  uint32_t crc;
};
const Stage2Check& Check() {
  return *reinterpret_cast<const Stage2Check*>(XMC_FLASHER_RUN_ADDR + kStoreSize - sizeof(Stage2Check));
}


// The trial's watchdog may still run (an image on trial handed over): the
// flasher has its own idle bound, and no trial bound may cut an update.
void TakeOverWatchdog() {
  if ((SCU_CLK->CGATSTAT0 & XMC_SCU_PERIPHERAL_CLOCK_WDT) == 0u) {
    TrialRan = (WDT->CTR & WDT_CTR_ENB) != 0u ? 1u : 0u;
    WDT->CTR = 0u;
  }
}

// Bitwise CRC-32 (as bsl_crc32): kept here rather than shared, so nothing of
// the second stage runs before it has been checked.
uint32_t CrcStep(uint32_t c, uint8_t b) {
  c ^= b;
  for (unsigned k = 0; k < 8u; ++k) {
    c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c;
}

uint32_t Crc32(const uint8_t* p, uint32_t n) {
  uint32_t c = 0xFFFFFFFFu;
  while (n-- != 0u) {
    c = CrcStep(c, *p++);
  }
  return ~c;
}

// Copies the second stage from flash after the store to SRAM after the store
// and checks it; true when it may run.
__attribute__((optimize("no-tree-loop-distribute-patterns"))) bool LoadStage2() {
  const uint32_t length = Check().length;
  if (length == 0u || length > kAreaSize - kStoreSize || (length & 3u) != 0u) {
    return false;
  }
  const uint32_t* from = reinterpret_cast<const uint32_t*>(XMC_FLASHER_STORE_ADDR + kStoreSize);
  uint32_t* to = reinterpret_cast<uint32_t*>(XMC_FLASHER_RUN_ADDR + kStoreSize);
  for (uint32_t i = 0; i < length / 4u; ++i) {
    to[i] = from[i];
  }
  return Crc32(reinterpret_cast<const uint8_t*>(to), length) == Check().crc;
}

}  // namespace

unsigned char TrialRan;

void HandBack(void) {
  // The reply first: it must be placed within the gap before the master's next transfer.
  ReplyTaken(BSL_HANDED_BACK);
  // Started on trial (the report names the record): the token again, so that the stage
  // goes on with the trial after this restart instead of taking it as failed.
  const volatile uint32_t* report = reinterpret_cast<const volatile uint32_t*>(BSL_REPORT_ADDR);
  const uint32_t head = report[0];
  const uint32_t sequence = report[2];
  if ((head & 0xFFFFu) == BSL_REPORT_MAGIC && sequence != 0u) {
    uint32_t token[BSL_TOKEN_LEN / 4u] = {BSL_TOKEN_MAGIC, (head >> 16) & 0xFFu, sequence, 0u};
    token[3] = Crc32(reinterpret_cast<const uint8_t*>(token), 12u) ^ BSL_TOKEN_SALT;
    volatile uint32_t* to = reinterpret_cast<volatile uint32_t*>(BSL_TOKEN_ADDR);
    for (unsigned i = 0; i < BSL_TOKEN_LEN / 4u; ++i) {
      to[i] = token[i];
    }
  }
  RestartChip();
}

bool SelectPending(void) {
  const unsigned char p = HeaderBlock[2];
  if (HeaderBlock[1] != BSL_MODE_QUERY && p != 1 && p != 2) {
    // Answered, so that the host is not left waiting and the link stays in step.
    SendReply(BSL_ERR_ADDRESS);
    return false;
  }
  return SendReply(BSL_ERASE_PENDING) == kBlockOk;
}

// The compiler turns fill and copy loops into these; no C library is linked.
// Here, so that both stages may call it.
extern "C" __attribute__((used, optimize("no-tree-loop-distribute-patterns"))) void* memset(void* d, int c, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(d);
  while (n-- != 0u) {
    *p++ = static_cast<unsigned char>(c);
  }
  return d;
}

int main(void) {
  TakeOverWatchdog();
  LinkStart();
  for (;;) {
    const int h = WaitForHeader();
    NewSession = 0;
    if (h == kBlockEnd) {
      // The host ends the session without an update: back to the recorded
      // application, nothing written.
      HandBack();
    }
    if (h != kBlockOk) {
      continue;
    }
    if (HeaderBlock[1] == BSL_MODE_PROGRAM) {
      // A program header before any select: no partition erased in this session.
      SendReply(BSL_ERR_ADDRESS);
      continue;
    }
    // A select or a query. The verdict (which partition may be erased) takes CRCs,
    // and the query lies in the second stage: it is brought in first, within the
    // pending reply.
    if (!SelectPending()) {
      continue;
    }
    if (!LoadStage2()) {
      SendFinal(BSL_ERR_FLASHER);
      continue;
    }
    Sarnet_Stage2();  // does not return
  }
}
