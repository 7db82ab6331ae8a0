// XMC1300 device header: peripheral base pointers, register-block types and interrupt numbers.
// Register addresses and bit positions live in regs/<peripheral>.h, one place each.
#ifndef XMC1300_H
#define XMC1300_H

#include "regs/common.h"
#include "regs/comparator.h"
#include "regs/core_m0.h"
#include "regs/math.h"
#include "regs/nvm.h"
#include "regs/port.h"
#include "regs/scu.h"
#include "regs/usic.h"
#include "regs/vadc.h"
#include "regs/wdt.h"

// Gives device code its names for interrupt numbers and peripherals: each peripheral macro turns a
// plain base address into a typed register-block pointer, so a register access compiles to a load
// or store with no object behind it. Interrupt numbers are signed because the NVIC helpers branch
// on the sign: enable, disable and clear-pending ignore negative core exceptions, while setting a
// priority sends them to the system handler registers. The core helpers expand these names, so the
// definitions come before that header is included.
enum IRQn_Type : int {
  HardFault_IRQn = -13,
  SVCall_IRQn = -5,
  PendSV_IRQn = -2,
  // Traced through NVIC_SetPriority: -1 has low four bits 15, so (15 - 8) >> 2 picks SHP[1], and
  // (n & 3) * 8 gives shift 24, the top byte.
  SysTick_IRQn = -1,
  SCU_0_IRQn = 0,
  SCU_1_IRQn = 1,
  SCU_2_IRQn = 2,
  ERU0_0_IRQn = 3,
  ERU0_1_IRQn = 4,
  ERU0_2_IRQn = 5,
  ERU0_3_IRQn = 6,
  MATH0_0_IRQn = 7,
  USIC0_0_IRQn = 9,
  USIC0_1_IRQn = 10,
  USIC0_2_IRQn = 11,
  USIC0_3_IRQn = 12,
  USIC0_4_IRQn = 13,
  USIC0_5_IRQn = 14,
  VADC0_C0_0_IRQn = 15,
  VADC0_C0_1_IRQn = 16,
  VADC0_G0_0_IRQn = 17,
  VADC0_G0_1_IRQn = 18,
  VADC0_G1_0_IRQn = 19,
  VADC0_G1_1_IRQn = 20,
  CCU40_0_IRQn = 21,
  CCU40_1_IRQn = 22,
  CCU40_2_IRQn = 23,
  CCU40_3_IRQn = 24,
  CCU80_0_IRQn = 25,
  CCU80_1_IRQn = 26,
  POSIF0_0_IRQn = 27,
  POSIF0_1_IRQn = 28,
  // Bit 31 is the last that fits the single 32-bit enable word; the helpers mask the number with
  // 0x1F, so 32 would wrap to bit 0.
  BCCU0_0_IRQn = 31,
};

// Priorities are shifted left by 8 - 2 = 6, so 3 becomes 0xC0; SysTick_Config derives its lowest
// priority, (1 << 2) - 1 = 3, from this too.
#define __NVIC_PRIO_BITS 2

typedef USIC_CH_TypeDef XMC_USIC_CH_t;
typedef PORT_TypeDef XMC_GPIO_PORT_t;

// A reinterpret_cast is not a constant expression, so compile-time address checks must use the
// integer base macros instead of these pointers.
#define USIC0_CH0 (reinterpret_cast<XMC_USIC_CH_t*>(XMC_USIC0_CH0_BASE))
#define USIC0_CH1 (reinterpret_cast<XMC_USIC_CH_t*>(XMC_USIC0_CH1_BASE))
#define PORT0 (reinterpret_cast<XMC_GPIO_PORT_t*>(XMC_PORT0_BASE))
#define PORT1 (reinterpret_cast<XMC_GPIO_PORT_t*>(XMC_PORT1_BASE))
#define PORT2 (reinterpret_cast<XMC_GPIO_PORT_t*>(XMC_PORT2_BASE))
#define XMC_GPIO_PORT0 PORT0
#define XMC_GPIO_PORT1 PORT1
#define XMC_GPIO_PORT2 PORT2
#define SCU_GENERAL (reinterpret_cast<SCU_GENERAL_TypeDef*>(XMC_SCU_GENERAL_BASE))
#define SCU_CLK (reinterpret_cast<SCU_CLK_TypeDef*>(XMC_SCU_CLK_BASE))
#define SCU_RESET (reinterpret_cast<SCU_RESET_TypeDef*>(XMC_SCU_RESET_BASE))
#define WDT (reinterpret_cast<WDT_TypeDef*>(XMC_WDT_BASE))
#define VADC (reinterpret_cast<VADC_GLOBAL_TypeDef*>(XMC_VADC_BASE))
#define VADC_G0 (reinterpret_cast<VADC_G_TypeDef*>(XMC_VADC_G0_BASE))
#define VADC_G1 (reinterpret_cast<VADC_G_TypeDef*>(XMC_VADC_G1_BASE))
#define COMPARATOR (reinterpret_cast<COMPARATOR_TypeDef*>(XMC_COMPARATOR_BASE))
#define NVM (reinterpret_cast<NVM_TypeDef*>(XMC_NVM_BASE))
#define MATH (reinterpret_cast<MATH_TypeDef*>(XMC_MATH_BASE))
// SysTick_Config, the NVIC helpers and NVIC_SystemReset reach their registers through these three.
#define SysTick (reinterpret_cast<SysTick_Type*>(XMC_SYSTICK_BASE))
#define NVIC (reinterpret_cast<NVIC_Type*>(XMC_NVIC_BASE))
#define SCB (reinterpret_cast<SCB_Type*>(XMC_SCB_BASE))

// Target memory map shared by the start-up stage, the images, the layouts and the provisioning.
#include "memory_map.h"

#include "core_cm0.h"
#include "system_XMC1300.h"

#endif
