// Start-up of the test programs: the six-word header the boot ROM reads,
// data/bss set-up, main, then semihosting exit with main's result.
#include "tp.h"

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss;
void tp_reset(void);
static void tp_fault(void) { tp_exit(99); }

#ifndef TP_CLKCR
#define TP_CLKCR 0x3FF00100u  // IDIV 1: 32 MHz
#endif
__attribute__((section(".header"), used)) const uint32_t tp_header[6] = {
    0x20004000u, (uint32_t)tp_reset, 0, (uint32_t)tp_fault, TP_CLKCR, 0x00000108u /* MATH, USIC0 */};

void tp_exit(int code) {
  static uint32_t block[2];
  block[0] = 0x20026;  // ADP_Stopped_ApplicationExit
  block[1] = (uint32_t)code;
  register uint32_t r0 __asm__("r0") = 0x20;  // SYS_EXIT_EXTENDED
  register uint32_t r1 __asm__("r1") = (uint32_t)block;
  __asm__ volatile("bkpt 0xAB" : : "r"(r0), "r"(r1) : "memory");
  for (;;) {
  }
}

// HardFault veneer at 0x2000000C: ldr r0,[pc,#0]; bx r0; literal at 0x20000010.
void tp_set_hardfault(void (*handler)(void)) {
  *(volatile uint16_t*)0x2000000C = 0x4800;
  *(volatile uint16_t*)0x2000000E = 0x4700;
  *(volatile uint32_t*)0x20000010 = (uint32_t)handler;
}

__attribute__((used)) void tp_reset(void) {
  uint32_t* s = &_sidata;
  for (uint32_t* d = &_sdata; d < &_edata;) *d++ = *s++;
  for (uint32_t* d = &_sbss; d < &_ebss;) *d++ = 0;
  tp_exit(main());
}
