// Target start-up stage: after every reset, start the application of the partition named in
// byte 0 of the status page. It never writes flash.
//
// An image is started only if its header is plausible (stack pointer a word-aligned address in
// SRAM, reset address odd and inside the partition), so an erased or half-programmed partition
// is never jumped into. Status byte 1 or 2 names the partition to try first; the other one is
// the fallback. Any other byte (erased or torn status page) tries partition 1, then 2. With no
// plausible image the stage waits in a low-power loop, leaving the chip untouched for a
// debugger or a fresh provisioning.
#include "XMC1300.h"

namespace {

bool HeaderIsPlausible(uint32_t base) {
  const volatile uint32_t* header = reinterpret_cast<const volatile uint32_t*>(base);
  const uint32_t sp = header[0];
  const uint32_t reset = header[1];
  const bool sp_ok = sp > XMC_SRAM_BASE && sp <= XMC_SRAM_BASE + XMC_SRAM_SIZE && (sp & 3u) == 0u;
  const bool reset_ok = (reset & 1u) != 0u && reset >= base && reset < base + XMC_PARTITION_SIZE;
  return sp_ok && reset_ok;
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
  const uint8_t status = *reinterpret_cast<const volatile uint8_t*>(XMC_STATUS_PAGE_ADDR);
  const uint32_t first = status == 2u ? XMC_PARTITION2_BASE : XMC_PARTITION1_BASE;
  const uint32_t second = status == 2u ? XMC_PARTITION1_BASE : XMC_PARTITION2_BASE;
  if (HeaderIsPlausible(first)) StartImage(first);
  if (HeaderIsPlausible(second)) StartImage(second);
  for (;;) __WFI();
}
