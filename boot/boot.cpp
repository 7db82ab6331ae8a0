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
// Clock: the stage runs on the boot ROM's setting from header word 4 (IDIV 4: 8 MHz, no flash wait
// states) and does not raise it; the started image sets its own 32 MHz. The CRC over a recorded
// image costs about 3 ms per KB at 8 MHz (measured on the twin: bench-boot).
#include "XMC1300.h"
#include "bsl_image.h"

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
  const BslBootStart start = bsl_boot_start(state, p1, p2, powerOn, token);
  // The cause is gone from RSTSTAT now: the report keeps it, with what was started and why.
  alignas(4) uint8_t report[BSL_REPORT_LEN];
  bsl_boot_report_write(report, start, cause,
                        start.onTrial ? bsl_record_field(state, start.partition, BSL_RECORD_SEQUENCE_AT) : 0u);
  volatile uint32_t* reportWords = reinterpret_cast<volatile uint32_t*>(BSL_REPORT_ADDR);
  for (unsigned i = 0; i < BSL_REPORT_LEN / 4u; ++i) reportWords[i] = bsl_le32(report + 4u * i);
  if (start.partition != 0) {
    if (start.onTrial) ArmTrial();
    StartImage(bsl_partition_start(start.partition));
  }
  for (;;) __WFI();
}
