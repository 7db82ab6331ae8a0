// Port register map (PORT0 .. PORT2). Pin n's mode is the 5-bit field at bits 3..7 of byte (n & 3)
// of IOCR[n >> 2]; OMR sets (bit n) and/or resets (bit n + 16) the output latch in one write.
#ifndef XMC1300_REGS_PORT_H
#define XMC1300_REGS_PORT_H

#include "common.h"

struct PORT_TypeDef {
  __IO uint32_t OUT;          // 0x00 output latch
  __O uint32_t OMR;           // 0x04 output modification
  __I uint32_t RESERVED0[2];  // 0x08
  __IO uint32_t IOCR[4];      // 0x10 IOCR0, IOCR4, IOCR8, IOCR12
  __I uint32_t RESERVED1;     // 0x20
  __I uint32_t IN;            // 0x24 pin levels
  __I uint32_t RESERVED2[6];  // 0x28
  __IO uint32_t PHCR[2];      // 0x40 pad hysteresis
  __I uint32_t RESERVED3[6];  // 0x48
  __IO uint32_t PDISC;        // 0x60 digital input disable (analog pins of port 2)
  __I uint32_t RESERVED4[3];  // 0x64
  __IO uint32_t PPS;          // 0x70 pin power save
  __IO uint32_t HWSEL;        // 0x74 hardware (peripheral) control of the pad
};
static_assert(sizeof(PORT_TypeDef) == 0x78, "port block layout");

#define XMC_PORT0_BASE 0x40040000u
#define XMC_PORT1_BASE 0x40040100u
#define XMC_PORT2_BASE 0x40040200u

XMC_REG_AT(XMC_PORT0_BASE, PORT_TypeDef, OUT, 0x40040000u);
XMC_REG_AT(XMC_PORT0_BASE, PORT_TypeDef, OMR, 0x40040004u);
XMC_REG_AT(XMC_PORT0_BASE, PORT_TypeDef, IOCR, 0x40040010u);
XMC_REG_AT(XMC_PORT2_BASE, PORT_TypeDef, PDISC, 0x40040260u);

#define PORT_IOCR_PC_Pos(pin) (((pin) & 3u) * 8u + 3u)
#define PORT_IOCR_PC_Msk(pin) (0x1Fu << PORT_IOCR_PC_Pos(pin))
#define PORT_PHCR_PH_Pos(pin) (((pin) & 7u) * 4u + 2u)
#define PORT_HWSEL_Msk(pin) (3u << ((pin) * 2u))
#define PORT_OMR_TOGGLE(pin) (0x00010001u << (pin))

#endif
