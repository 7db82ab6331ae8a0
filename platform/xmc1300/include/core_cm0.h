// CMSIS-style core functions for the Cortex-M0 (interrupt controller, SysTick, reset, intrinsics).
#ifndef XMC1300_CORE_CM0_H
#define XMC1300_CORE_CM0_H

#include "XMC1300.h"

static inline void __NOP() { __asm volatile("nop"); }
static inline void __WFI() { __asm volatile("wfi"); }
static inline void __DSB() { __asm volatile("dsb 0xF" ::: "memory"); }
static inline void __ISB() { __asm volatile("isb 0xF" ::: "memory"); }
static inline void __enable_irq() { __asm volatile("cpsie i" ::: "memory"); }
static inline void __disable_irq() { __asm volatile("cpsid i" ::: "memory"); }
static inline uint32_t __get_PRIMASK() {
  uint32_t r;
  __asm volatile("mrs %0, primask" : "=r"(r));
  return r;
}
static inline void __set_PRIMASK(uint32_t v) { __asm volatile("msr primask, %0" ::"r"(v) : "memory"); }
static inline void __set_MSP(uint32_t v) { __asm volatile("msr msp, %0" ::"r"(v) :); }

static inline void NVIC_EnableIRQ(IRQn_Type irq) {
  if (irq >= 0) NVIC->ISER[0] = 1u << (static_cast<uint32_t>(irq) & 0x1Fu);
}
static inline void NVIC_DisableIRQ(IRQn_Type irq) {
  if (irq >= 0) {
    NVIC->ICER[0] = 1u << (static_cast<uint32_t>(irq) & 0x1Fu);
    __DSB();
    __ISB();
  }
}
static inline void NVIC_ClearPendingIRQ(IRQn_Type irq) {
  if (irq >= 0) NVIC->ICPR[0] = 1u << (static_cast<uint32_t>(irq) & 0x1Fu);
}

// Priority 0 (highest) .. 3 (lowest); the two implemented bits are the top bits of each byte.
static inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  const uint32_t n = static_cast<uint32_t>(irq);
  const uint32_t shift = (n & 3u) * 8u;
  const uint32_t value = ((priority << (8u - __NVIC_PRIO_BITS)) & 0xFFu) << shift;
  if (irq >= 0) {
    NVIC->IP[n >> 2] = (NVIC->IP[n >> 2] & ~(0xFFu << shift)) | value;
  } else {
    // System handlers 11 (SVC) .. 15 (SysTick): SHPR2 holds 8..11, SHPR3 12..15.
    volatile uint32_t& shp = SCB->SHP[((n & 0xFu) - 8u) >> 2];
    shp = (shp & ~(0xFFu << shift)) | value;
  }
}

// Starts a periodic SysTick interrupt every `ticks` core clocks at the lowest priority.
// Returns 1 (and starts nothing) for a count of 0 or above 2^24.
static inline uint32_t SysTick_Config(uint32_t ticks) {
  if (ticks == 0u || ticks - 1u > SysTick_LOAD_RELOAD_Msk) return 1u;
  SysTick->LOAD = ticks - 1u;
  NVIC_SetPriority(SysTick_IRQn, (1u << __NVIC_PRIO_BITS) - 1u);
  SysTick->VAL = 0u;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0u;
}

[[noreturn]] static inline void NVIC_SystemReset() {
  __DSB();
  SCB->AIRCR = SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ;
  __DSB();
  for (;;) __NOP();
}

#endif
