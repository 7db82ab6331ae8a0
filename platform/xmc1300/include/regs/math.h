// MATH co-processor: the 32-bit divider (the CORDIC part is not used).
// Clock: the MATH gate (XMC_SCU_PERIPHERAL_CLOCK_MATH) is opened by the boot header word 5.
// Unconfirmed on silicon: DIVCON.USIGN position and whether QUOT reads stall while busy;
// the divider code polls DIVST.BSY before reading, which is right either way.
#ifndef XMC1300_REGS_MATH_H
#define XMC1300_REGS_MATH_H

#include "common.h"

struct MATH_TypeDef {
  __IO uint32_t GLBCON;       // 0x00
  __I uint32_t ID;            // 0x04
  __IO uint32_t EVIER;        // 0x08
  __I uint32_t EVFR;          // 0x0C
  __O uint32_t EVFSR;         // 0x10
  __O uint32_t EVFCR;         // 0x14
  __I uint32_t RESERVED0[2];  // 0x18
  __IO uint32_t DVD;          // 0x20 dividend
  __IO uint32_t DVS;          // 0x24 divisor; writing it starts the division (auto start)
  __I uint32_t QUOT;          // 0x28 quotient
  __I uint32_t RMD;           // 0x2C remainder
  __I uint32_t DIVST;         // 0x30 divider status
  __IO uint32_t DIVCON;       // 0x34 divider control
};

#define XMC_MATH_BASE 0x40030000u
XMC_REG_AT(XMC_MATH_BASE, MATH_TypeDef, DVD, 0x40030020u);
XMC_REG_AT(XMC_MATH_BASE, MATH_TypeDef, DIVCON, 0x40030034u);

#define MATH_DIVST_BSY (1u << 0)
#define MATH_DIVCON_STMODE (1u << 1)  // 0: start when DVS is written
#define MATH_DIVCON_USIGN (1u << 5)   // unsigned division
#define MATH_DIVCON_DIVMODE_Msk (3u << 6)  // 0: 32 / 32 bit

#endif
