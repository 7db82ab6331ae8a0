/* Target side of rt.h: start-up, vector table and semihosting. Handlers the
   program does not define fall to Default_Handler, which reports and exits. */
#include "rt.h"

/* Reset_Handler prepares RAM, runs main and passes its result to rt_exit; output and exit both go
   through the semihosting breakpoint. The symbols are linker addresses, so only their addresses
   are used, never their values. */
extern uint32_t __data_start, __data_end, __data_load, __bss_start, __bss_end, __stack_top;
int main(void);

static inline uint32_t semihost(uint32_t op, const void* arg) {
  register uint32_t r0 __asm__("r0") = op;
  register const void* r1 __asm__("r1") = arg;
  /* The operation goes in r0 and its argument in r1, where the result also returns in r0. The
     memory clobber makes the compiler store the pointed-to data before the trap. */
  __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

void rt_puts(const char* s) { semihost(0x04, s); }
void rt_putc(char c) { semihost(0x03, &c); }
void rt_exit(int status) {
  uint32_t block[2] = {0x20026, (uint32_t)status};
  semihost(0x20, block);
  for (;;) {
  }
}

void Reset_Handler(void) {
  uint32_t* src = &__data_load;
  /* Statics hold no valid values until both loops finish. They work in whole words, so the section
     bounds must be word-aligned. */
  for (uint32_t* dst = &__data_start; dst < &__data_end;) *dst++ = *src++;
  for (uint32_t* dst = &__bss_start; dst < &__bss_end;) *dst++ = 0;
  rt_exit(main());
}

void Default_Handler(void) {
  uint32_t ipsr;
  /* IPSR holds the active exception number, so a HardFault prints 00000003. */
  __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
  rt_line("unexpected exception", ipsr);
  rt_exit(99);
}

/* A program overrides an entry just by defining a function of the same name. */
#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
void NMI_Handler(void) WEAK_DEFAULT;
void HardFault_Handler(void) WEAK_DEFAULT;
void SVC_Handler(void) WEAK_DEFAULT;
void PendSV_Handler(void) WEAK_DEFAULT;
void SysTick_Handler(void) WEAK_DEFAULT;
void IRQ0_Handler(void) WEAK_DEFAULT;
void IRQ1_Handler(void) WEAK_DEFAULT;
void IRQ2_Handler(void) WEAK_DEFAULT;
void IRQ3_Handler(void) WEAK_DEFAULT;

/* Entry 0 is the initial stack pointer and IRQ n sits at 16 + n. Nothing refers to the table by
   name, hence the used attribute. */
__attribute__((section(".vectors"), used)) static void* const vectors[16 + 4] = {
    &__stack_top,     (void*)Reset_Handler, (void*)NMI_Handler, (void*)HardFault_Handler,
    0,                0,                    0,                  0,
    0,                0,                    0,                  (void*)SVC_Handler,
    0,                0,                    (void*)PendSV_Handler, (void*)SysTick_Handler,
    (void*)IRQ0_Handler, (void*)IRQ1_Handler, (void*)IRQ2_Handler, (void*)IRQ3_Handler,
};
