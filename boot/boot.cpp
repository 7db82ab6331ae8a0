// Target start-up stage: after every reset, start the partition the status area names, but only
// an image it can check. It never writes flash.
//
// The state is the newer sealed page of the two-page status area (bsl_status_current; a board
// in the classic one-page form reads that page). The decision is bsl_boot_start (bsl_image.h),
// the same definition the flasher's refusal and the PC tools use, applied to the state, both
// partitions as they lie in flash, the reset cause and the flasher's start token: the named
// partition (byte 0 = 1 or 2; any other byte names 1) if its header passes the image rule and,
// when its record is valid, the CRC-32 of the recorded length matches; otherwise the other
// partition under the same rule. With neither, the stage waits in a low-power loop, leaving the
// chip untouched for a debugger or a fresh provisioning.
//
// Report: what it started and why (BslBootReason) and the reset cause it read and cleared go to
// the report words in SRAM (bsl_image.h), for the flasher's query.
//
// Trial: a partition whose record is not confirmed (a newly recorded image) and whose image says
// it confirms itself (the confirm marker in header word 2) starts on trial: the
// stage arms the watchdog with BOOT_TRIAL_MS and lets a core lock-up reset the chip, and the
// image must make the confirm call (app/Confirm.cpp) within the bound. A trial starts only right
// after its commit (the flasher's token in SRAM names the record) or after a power-on; any other
// reset before the confirm (watchdog, lock-up, software reset, the reset pin) means the trial
// failed, and the other partition starts, if trusted, without the watchdog. The fallback's own
// confirm call makes the revert durable.
//
// Signatures: on a board with a key page (bsl_manifest.h) a newly recorded image, the only kind
// that starts on trial, starts only if its manifest is signed by a provisioned key and its
// security counter is not below the status page's floor (xmc_crypto::image_check_board); a
// refused image is treated as one whose CRC failed (bsl_boot_start). A confirmed record is
// trusted as it stands: no check, no extra time. A board without a key page starts what it
// always did.
//
// Clock: the stage runs on the boot ROM's setting from header word 4 (IDIV 4: 8 MHz, no flash wait
// states). Only for a signature check does it raise MCLK to 32 MHz (the flash controller set up
// for its wait state first, as SystemInit does), and it puts CLKCR and the flash settings back
// before it starts anything, so every image finds the ROM's clock. The CRC over a recorded image
// costs about 3 ms per KB at 8 MHz; the check's figures: bench-boot.
//
// Report: what it started and why (BslBootReason) and the reset cause it cleared go into the
// no-init report word (BSL_REPORT_ADDR) for the started image and the flasher's query.
#include "XMC1300.h"
#include "bsl_image.h"
#include "boot_entries.h"
#include "bsl_manifest.h"
#include "system_XMC1300.h"
#include "xmc_crypto/image_check.h"

static_assert(BSL_RESET_POWER_ON == SCU_RSTSTAT_PORST && BSL_RESET_SOFTWARE == SCU_RSTSTAT_SYSRST &&
                  BSL_RESET_LOCKUP == SCU_RSTSTAT_LOCKUP && BSL_RESET_WATCHDOG == SCU_RSTSTAT_WDT,
              "bsl_image.h: the report's reset causes are not RSTSTAT's bits");
static_assert(BSL_PARTITION1_START == XMC_PARTITION1_BASE && BSL_PARTITION2_START == XMC_PARTITION2_BASE,
              "partition addresses");

#ifndef BOOT_TRIAL_MS
#define BOOT_TRIAL_MS 2000
#endif
static_assert(BOOT_TRIAL_MS > 0 && BOOT_TRIAL_MS <= 3600000, "BOOT_TRIAL_MS: 1 ms .. 1 h");

namespace {

// The window's upper bound: the counter resets the chip one tick past it.
constexpr uint32_t kTrialTicks = static_cast<uint32_t>(uint64_t{BOOT_TRIAL_MS} * WDT_CLOCK_HZ / 1000u);

// Reads the reset cause and clears it, so that the next start sees only its own.
uint32_t TakeResetCause() {
  const uint32_t cause = SCU_RESET->RSTSTAT;
  SCU_RESET->RSTCLR = SCU_RSTCLR_RSCLR;
  return cause;
}

// Copies the start token out of SRAM and clears it there: it speaks for one start only.
void TakeToken(uint8_t* copy) {
  volatile uint32_t* token = reinterpret_cast<volatile uint32_t*>(BSL_TOKEN_ADDR);
  for (unsigned i = 0; i < BSL_TOKEN_LEN / 4u; ++i) {
    bsl_put_le32(copy + 4u * i, token[i]);
    token[i] = 0u;
  }
}

void ArmTrial() {
  SCU_GENERAL->PASSWD = SCU_PASSWD_UNLOCK;
  SCU_CLK->CGATCLR0 = XMC_SCU_PERIPHERAL_CLOCK_WDT;
  SCU_GENERAL->PASSWD = SCU_PASSWD_LOCK;
  WDT->WLB = 0;  // a service is welcome at any time
  WDT->WUB = kTrialTicks;
  WDT->CTR = WDT_CTR_ENB;
  // A trial image that locks up has failed at once: no need to wait for the bound.
  SCU_RESET->RSTCON |= SCU_RSTCON_LOCKUP_RESET;
}

// The check runs at 32 MHz; what the ROM set is put back afterwards.
struct FastClock {
  uint32_t clkcr;
  uint16_t nvmconf;
  uint32_t config1;
};

FastClock RaiseClock() {
  const FastClock saved{SCU_CLK->CLKCR, NVM->NVMCONF, NVM->CONFIG1};
  SystemCoreSetup();  // the flash's wait state before the faster clock
  SCU_GENERAL->PASSWD = SCU_PASSWD_UNLOCK;
  SCU_CLK->CLKCR = SYSTEM_CLKCR_32MHZ;
  while ((SCU_CLK->CLKCR & SCU_CLKCR_VDDC2LOW) != 0u) {
  }
  SCU_GENERAL->PASSWD = SCU_PASSWD_LOCK;
  return saved;
}

void RestoreClock(const FastClock& saved) {
  SCU_GENERAL->PASSWD = SCU_PASSWD_UNLOCK;
  SCU_CLK->CLKCR = saved.clkcr;
  while ((SCU_CLK->CLKCR & SCU_CLKCR_VDDC2LOW) != 0u) {
  }
  SCU_GENERAL->PASSWD = SCU_PASSWD_LOCK;
  NVM->NVMCONF = saved.nvmconf;  // the slower clock first, then the flash settings
  NVM->CONFIG1 = saved.config1;
}

static_assert(sizeof(xmc_crypto::Ed25519Work) <= XMC_BOOT_WORK_SIZE, "the check's memory fits its SRAM area");
static_assert(sizeof(xmc_crypto::Ed25519Key) == BSL_KEY_PREPARED_LEN, "the key page's prepared key");

// The board's verdict on the unconfirmed record of partition p: BSL_BOOT_TRIAL or a refusal.
uint8_t CheckNew(const uint8_t* state, uint8_t p) {
  const uint8_t* keys = reinterpret_cast<const uint8_t*>(BSL_KEY_PAGE_ADDR);
  if (bsl_key_policy(keys) == BslKeyPolicy::Open) return BSL_BOOT_TRIAL;
  // No image's data is live yet: the check works in SRAM above the stack.
  auto& work = *reinterpret_cast<xmc_crypto::Ed25519Work*>(XMC_BOOT_WORK_ADDR);
  xmc_crypto::ImageCheck check;
  const FastClock saved = RaiseClock();
  const uint8_t verdict =
      xmc_crypto::image_check_board(reinterpret_cast<const uint8_t*>(bsl_partition_start(p)),
                                    bsl_record_field(state, p, BSL_RECORD_LENGTH_AT), keys, bsl_status_floor(state),
                                    work, check);
  RestoreClock(saved);
  return verdict;
}

// The cause is gone from RSTSTAT now: the report keeps it, with what was started and why, and
// the record's sequence for a trial (a hand-back during the trial leaves its token again).
void Report(const uint8_t* state, const BslBootStart& start, uint32_t cause) {
  alignas(4) uint8_t report[BSL_REPORT_LEN];
  bsl_boot_report_write(report, start, cause,
                        start.onTrial ? bsl_record_field(state, start.partition, BSL_RECORD_SEQUENCE_AT) : 0u);
  volatile uint32_t* words = reinterpret_cast<volatile uint32_t*>(BSL_REPORT_ADDR);
  for (unsigned i = 0; i < BSL_REPORT_LEN / 4u; ++i) words[i] = bsl_le32(report + 4u * i);
}

}  // namespace

// ---- the entry table: the verifier for the flasher (boot_entries.h, startup_boot.S) ----
// The flasher runs at its application's clock; these leave the clock alone.
// Called by BootCheckManifest (startup_boot.S) on the request's stack.
extern "C" uint8_t BootCheckRequest(const BootCheckRequest* r) {
  xmc_crypto::ImageCheck check;
  const uint8_t verdict = xmc_crypto::manifest_check_board(
      r->manifest, r->offset, reinterpret_cast<const uint8_t*>(BSL_KEY_PAGE_ADDR), r->floor, *r->work, check);
  for (uint32_t i = 0; i < 32; ++i) r->digest[i] = check.manifest.digest[i];
  return verdict;
}
extern "C" void BootSha256Init(xmc_crypto::Sha256* s) { xmc_crypto::sha256_init(*s); }
extern "C" void BootSha256Update(xmc_crypto::Sha256* s, const uint8_t* data, uint32_t length) {
  xmc_crypto::sha256_update(*s, data, length);
}
extern "C" void BootSha256Final(xmc_crypto::Sha256* s, uint8_t digest[32]) { xmc_crypto::sha256_final(*s, digest); }

namespace {

[[noreturn]] void StartImage(uint32_t base) {
  const volatile uint32_t* header = reinterpret_cast<const volatile uint32_t*>(base);
  const uint32_t sp = header[0];
  const uint32_t reset = header[1];
  // The image's reset routine does not load SP itself. Nothing may touch the stack after the
  // MSR, so both steps are one asm block.
  __asm volatile(
      "msr msp, %0\n"
      "bx %1\n" ::"r"(sp),
      "r"(reset)
      : "memory");
  __builtin_unreachable();
}

}  // namespace

extern "C" [[noreturn]] void BootMain(void) {
  // Flash does not change while the stage runs, so plain reads are enough.
  const uint8_t* area = reinterpret_cast<const uint8_t*>(BSL_STATUS_AREA_ADDR);
  const uint8_t* p1 = reinterpret_cast<const uint8_t*>(BSL_PARTITION1_START);
  const uint8_t* p2 = reinterpret_cast<const uint8_t*>(BSL_PARTITION2_START);
  const uint32_t cause = TakeResetCause();
  const bool powerOn = (cause & SCU_RSTSTAT_PORST) != 0u;
  uint8_t token[BSL_TOKEN_LEN];
  TakeToken(token);
  const uint8_t* state = bsl_status_current(area);
  const BslBootStart start =
      bsl_boot_start(state, p1, p2, powerOn, token, [state](uint8_t p) { return CheckNew(state, p); });
  Report(state, start, cause);
  if (start.partition != 0) {
    if (start.onTrial) ArmTrial();
    StartImage(bsl_partition_start(start.partition));
  }
  for (;;) __WFI();
}
