// Watchdog timer (WDT): a counter on the 32.768 kHz standby clock, serviced
// inside the window [WLB, WUB] with the key 0xABADCAFE; past WUB it resets the chip.
#ifndef XMC1300_REGS_WDT_H
#define XMC1300_REGS_WDT_H

#include "common.h"

struct WDT_TypeDef {
  __I uint32_t ID;      // 0x00
  __IO uint32_t CTR;    // 0x04 control
  __O uint32_t SRV;     // 0x08 service (write the key)
  __I uint32_t TIM;     // 0x0C counter
  __IO uint32_t WLB;    // 0x10 window lower bound
  __IO uint32_t WUB;    // 0x14 window upper bound
  __I uint32_t WDTSTS;  // 0x18 status (pre-warning alarm)
  __O uint32_t WDTCLR;  // 0x1C clear the alarm
};

#define XMC_WDT_BASE 0x40020000u
XMC_REG_AT(XMC_WDT_BASE, WDT_TypeDef, SRV, 0x40020008u);
XMC_REG_AT(XMC_WDT_BASE, WDT_TypeDef, WDTCLR, 0x4002001Cu);

#define WDT_CTR_ENB (1u << 0)  // counting
#define WDT_CTR_PRE (1u << 1)  // pre-warning: the first overflow only raises the alarm
#define WDT_CTR_DSP (1u << 4)  // suspended while the debugger halts the core
#define WDT_CTR_SPW_Pos 8
#define WDT_SRV_KEY 0xABADCAFEu
#define WDT_WDTSTS_ALMS (1u << 0)
#define WDT_WDTCLR_ALMC (1u << 0)
// The counter's clock (standby clock; an internal oscillator, so a few percent off).
#define WDT_CLOCK_HZ 32768u

#endif
