/* Idle loops for the fast-forward test: a poll of a pure device register, a
   poll of RAM between SysTick interrupts, WFI, a poll of SysTick's COUNTFLAG,
   with every observable moment
   written to a trace register that the test stamps with the cycle count. */
#include <stdint.h>

#include "rt.h"

#define REG(a) (*(volatile uint32_t*)(a))
#define STATUS REG(0x40000000) /* pure: changes only at the test's events */
#define TRACE REG(0x40000004)
#define ISER REG(0xE000E100)
#define SYST_CSR REG(0xE000E010)
#define SYST_RVR REG(0xE000E014)
#define SYST_CVR REG(0xE000E018)

static volatile unsigned ticks, irqs;

void SysTick_Handler(void) {
  ++ticks;
  TRACE = 0x100 + ticks;
  TRACE = SYST_CVR;
}

void IRQ0_Handler(void) {
  ++irqs;
  TRACE = 0x200 + irqs;
}

int main(void) {
  SYST_RVR = 999;
  SYST_CVR = 0;
  SYST_CSR = 7;
  ISER = 1;
  while (!(STATUS & 1)) {
  }
  TRACE = 1;
  while (ticks < 10) {
  }
  TRACE = 2;
  while (irqs < 3) __asm__ volatile("wfi");
  TRACE = 3;
  SYST_CSR = 0;
  while (!(STATUS & 2)) {
  }
  TRACE = 4;
  /* Polled SysTick waits without its interrupt, as the gateway times its
     pauses: COUNTFLAG is read until set (the read clears it). */
  SYST_RVR = 4999;
  SYST_CVR = 0;
  SYST_CSR = 5;
  for (unsigned i = 0; i < 20; ++i) {
    while (!(SYST_CSR & 0x10000)) {
    }
    TRACE = 0x300 + i;
  }
  SYST_CSR = 0;
  return 0;
}
