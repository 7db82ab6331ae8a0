// Fails the way the bench must report: FAIL_LOCKUP faults inside HardFault
// (core lock-up), FAIL_BKPT stops at a breakpoint with no debugger (firmware
// error), FAIL_GAP calls a boot-ROM service the model lacks (emulator gap).
#include "tp.h"

#if defined(FAIL_LOCKUP)
static void fault_again(void) { *(volatile uint32_t*)0x10010000 = 0; }
#endif

int main(void) {
  for (volatile int i = 0; i < 1000; ++i) {
  }
#if defined(FAIL_LOCKUP)
  tp_set_hardfault(fault_again);
  *(volatile uint32_t*)0x10010000 = 0;
#elif defined(FAIL_BKPT)
  __asm__ volatile("bkpt 5");
#elif defined(FAIL_GAP)
  ((uint32_t(*)(void))REG(0x108))();
#endif
  for (;;) {
  }
}
