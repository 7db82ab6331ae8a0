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
// Clock: the stage runs on the boot ROM's setting from header word 4 (IDIV 4: 8 MHz, no flash wait
// states) and does not raise it; the started image sets its own 32 MHz. The CRC over a recorded
// image costs about 3 ms per KB at 8 MHz (measured on the twin: bench-boot).
#include "XMC1300.h"
#include "bsl_image.h"

static_assert(BSL_STATUS_PAGE_ADDR == XMC_STATUS_PAGE_ADDR, "status page address");
static_assert(BSL_PARTITION1_START == XMC_PARTITION1_BASE && BSL_PARTITION2_START == XMC_PARTITION2_BASE,
              "partition addresses");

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
  const uint8_t* status = reinterpret_cast<const uint8_t*>(BSL_STATUS_PAGE_ADDR);
  const uint8_t* p1 = reinterpret_cast<const uint8_t*>(BSL_PARTITION1_START);
  const uint8_t* p2 = reinterpret_cast<const uint8_t*>(BSL_PARTITION2_START);
  const uint8_t choice = bsl_boot_choice(status, p1, p2);
  if (choice != 0) StartImage(bsl_partition_start(choice));
  for (;;) __WFI();
}
