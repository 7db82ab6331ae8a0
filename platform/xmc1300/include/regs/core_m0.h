// Cortex-M0 system control space: SysTick, NVIC and the system control block.
// Word accesses only: the M0 has no byte access to the priority registers.
#ifndef XMC1300_REGS_CORE_M0_H
#define XMC1300_REGS_CORE_M0_H

#include "common.h"

struct SysTick_Type {
  __IO uint32_t CTRL;   // 0x00 CSR: control and status
  __IO uint32_t LOAD;   // 0x04 RVR: reload value
  __IO uint32_t VAL;    // 0x08 CVR: current value
  __I uint32_t CALIB;   // 0x0C
};

struct NVIC_Type {
  __IO uint32_t ISER[1];          // 0x000 (0xE000E100) set enable
  uint32_t RESERVED0[31];
  __IO uint32_t ICER[1];          // 0x080 clear enable
  uint32_t RESERVED1[31];
  __IO uint32_t ISPR[1];          // 0x100 set pending
  uint32_t RESERVED2[31];
  __IO uint32_t ICPR[1];          // 0x180 clear pending
  uint32_t RESERVED3[95];
  __IO uint32_t IP[8];            // 0x300 (0xE000E400) priority, four interrupts per word
};

struct SCB_Type {
  __I uint32_t CPUID;   // 0x00
  __IO uint32_t ICSR;   // 0x04
  uint32_t RESERVED0;   // 0x08 (no VTOR on this core)
  __IO uint32_t AIRCR;  // 0x0C
  __IO uint32_t SCR;    // 0x10
  __IO uint32_t CCR;    // 0x14
  uint32_t RESERVED1;   // 0x18
  __IO uint32_t SHP[2]; // 0x1C SHPR2 (SVC), 0x20 SHPR3 (PendSV, SysTick)
};

#define XMC_SYSTICK_BASE 0xE000E010u
#define XMC_NVIC_BASE 0xE000E100u
#define XMC_SCB_BASE 0xE000ED00u

XMC_REG_AT(XMC_SYSTICK_BASE, SysTick_Type, CTRL, 0xE000E010u);
XMC_REG_AT(XMC_NVIC_BASE, NVIC_Type, ICER, 0xE000E180u);
XMC_REG_AT(XMC_NVIC_BASE, NVIC_Type, IP, 0xE000E400u);
XMC_REG_AT(XMC_SCB_BASE, SCB_Type, AIRCR, 0xE000ED0Cu);
XMC_REG_AT(XMC_SCB_BASE, SCB_Type, SHP[1], 0xE000ED20u);

#define SysTick_CTRL_ENABLE_Msk (1u << 0)
#define SysTick_CTRL_TICKINT_Msk (1u << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1u << 2)
#define SysTick_CTRL_COUNTFLAG_Msk (1u << 16)
#define SysTick_LOAD_RELOAD_Msk 0x00FFFFFFu

#define SCB_AIRCR_VECTKEY (0x05FAu << 16)
#define SCB_AIRCR_SYSRESETREQ (1u << 2)

#endif
