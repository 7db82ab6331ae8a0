// Fails the way the bench must report: FAIL_LOCKUP faults inside HardFault
// (core lock-up), FAIL_BKPT stops at a breakpoint with no debugger (firmware
// error), FAIL_GAP calls a boot-ROM service the model lacks (emulator gap).
// FAIL_WDT arms the watchdog (100 ms, or FAIL_WDT_WUB ticks of 32.768 kHz)
// first: its lock-up is ended by the watchdog's reset, and the bench runs on.
#include "tp.h"

#ifndef FAIL_WDT_WUB
#define FAIL_WDT_WUB 3277  // 100 ms of 32.768 kHz
#endif

#if defined(FAIL_LOCKUP)
static void fault_again(void) { *(volatile uint32_t*)0x10010000 = 0; }
#endif

int main(void) {
  for (volatile int i = 0; i < 1000; ++i) {
  }
#if defined(FAIL_WDT)
  SCU_PASSWD = 0xC0;
  SCU_CGATCLR0 = 1u << 9;
  SCU_PASSWD = 0xC3;
  REG(0x40020014) = FAIL_WDT_WUB;
  REG(0x40020004) = 1;     // CTR.ENB
#endif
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
