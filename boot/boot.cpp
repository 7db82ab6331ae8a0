// Target start-up stage: after every reset, start the partition the status page names, but only
// an image it can check. It never writes flash.
//
// The choice is bsl_boot_choice (bsl_image.h), the same definition the PC loader and the flasher
// use, applied to the status page and both partitions as they lie in flash: the named partition
// (byte 0 = 1 or 2; any other byte names 1) starts if its header passes the image rule and, when
// its record is valid, the CRC-32 of the recorded length matches; otherwise the other partition
// under the same rule. With neither, the stage waits in a low-power loop, leaving the chip
// untouched for a debugger or a fresh provisioning.
//
// Trial: a partition whose record is not confirmed (bsl_image.h: a newly recorded image) starts
// on trial: the stage arms the watchdog with BOOT_TRIAL_MS and the image must make the confirm
// call (app/Confirm.cpp) within it. If the last reset came from the watchdog (or a lock-up) and
// the chosen partition is still on trial, its trial failed: the other partition starts, if
// trusted, without the watchdog (it ran before; arming it too could swap the two for ever). The
// stage still writes nothing: the fallback's own confirm call makes the revert durable, and until
// then a power cycle gives the new image one more trial.
//
// Clock: the stage runs on the boot ROM's setting from header word 4 (IDIV 4: 8 MHz, no flash wait
// states) and does not raise it; the started image sets its own 32 MHz. The CRC over a recorded
// image costs about 3 ms per KB at 8 MHz (measured on the twin: bench-boot).
#include "XMC1300.h"
#include "bsl_image.h"

static_assert(BSL_STATUS_PAGE_ADDR == XMC_STATUS_PAGE_ADDR, "status page address");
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

void ArmWatchdog() {
  SCU_GENERAL->PASSWD = SCU_PASSWD_UNLOCK;
  SCU_CLK->CGATCLR0 = XMC_SCU_PERIPHERAL_CLOCK_WDT;
  SCU_GENERAL->PASSWD = SCU_PASSWD_LOCK;
  WDT->WLB = 0;  // a service is welcome at any time
  WDT->WUB = kTrialTicks;
  WDT->CTR = WDT_CTR_ENB;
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
  const uint8_t* status = reinterpret_cast<const uint8_t*>(BSL_STATUS_PAGE_ADDR);
  const uint8_t* p1 = reinterpret_cast<const uint8_t*>(BSL_PARTITION1_START);
  const uint8_t* p2 = reinterpret_cast<const uint8_t*>(BSL_PARTITION2_START);
  const uint32_t cause = TakeResetCause();
  const uint8_t choice = bsl_boot_choice(status, p1, p2);
  if (choice != 0) {
    const uint8_t other = choice == 1 ? 2 : 1;
    const bool trialEnded = (cause & (SCU_RSTSTAT_WDT | SCU_RSTSTAT_LOCKUP)) != 0u;
    // The other partition's CRC is taken only when a trial ended (an image's own use of the
    // watchdog after its confirm costs nothing here).
    const bool otherTrusted = trialEnded && bsl_partition_on_trial(status, choice) &&
                              bsl_partition_trusted(status, other, other == 1 ? p1 : p2);
    switch (bsl_trial_action(status, choice, trialEnded, otherTrusted)) {
      case BSL_START_OTHER: StartImage(bsl_partition_start(other));  // does not return
      case BSL_START_ON_TRIAL: ArmWatchdog(); break;
      case BSL_START: break;
    }
    StartImage(bsl_partition_start(choice));
  }
  for (;;) __WFI();
}
