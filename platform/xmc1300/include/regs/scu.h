// System control unit: the general block (protection password), the clock block
// (CLKCR, clock gates) and the reset block.
#ifndef XMC1300_REGS_SCU_H
#define XMC1300_REGS_SCU_H

#include "common.h"

struct SCU_GENERAL_TypeDef {
  __I uint32_t DBGROMID;      // 0x00
  __I uint32_t IDCHIP;        // 0x04
  __I uint32_t ID;            // 0x08
  __I uint32_t RESERVED0[2];  // 0x0C
  __IO uint32_t SSW0;         // 0x14
  __I uint32_t RESERVED1[3];  // 0x18
  __IO uint32_t PASSWD;       // 0x24 protection of CLKCR and the clock gates
};

struct SCU_CLK_TypeDef {
  __IO uint32_t CLKCR;      // 0x00 clock control
  __IO uint32_t PWRSVCR;    // 0x04
  __I uint32_t CGATSTAT0;   // 0x08 clock gate status (1 = gated)
  __O uint32_t CGATSET0;    // 0x0C gate a peripheral clock
  __O uint32_t CGATCLR0;    // 0x10 ungate a peripheral clock
  __IO uint32_t OSCCSR;     // 0x14
};

struct SCU_RESET_TypeDef {
  __I uint32_t RSTSTAT;  // 0x00
  __O uint32_t RSTSET;   // 0x04
  __O uint32_t RSTCLR;   // 0x08
  __IO uint32_t RSTCON;  // 0x0C
};

#define XMC_SCU_GENERAL_BASE 0x40010000u
#define XMC_SCU_CLK_BASE 0x40010300u
#define XMC_SCU_RESET_BASE 0x40010400u

XMC_REG_AT(XMC_SCU_GENERAL_BASE, SCU_GENERAL_TypeDef, PASSWD, 0x40010024u);
XMC_REG_AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CLKCR, 0x40010300u);
XMC_REG_AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CGATCLR0, 0x40010310u);
XMC_REG_AT(XMC_SCU_RESET_BASE, SCU_RESET_TypeDef, RSTCLR, 0x40010408u);

// PASSWD values that open / close the protected bits (CLKCR, CGATSET0/CLR0).
#define SCU_PASSWD_UNLOCK 0xC0u
#define SCU_PASSWD_LOCK 0xC3u

// CLKCR
#define SCU_CLKCR_FDIV_Pos 0
#define SCU_CLKCR_FDIV_Msk (0xFFu << 0)
#define SCU_CLKCR_IDIV_Pos 8
#define SCU_CLKCR_IDIV_Msk (0xFFu << 8)
#define SCU_CLKCR_PCLKSEL (1u << 16)  // peripheral clock = 2 x MCLK
#define SCU_CLKCR_CNTADJ_Pos 20
#define SCU_CLKCR_VDDC2LOW (1u << 30)  // set while a clock change is still being applied

// Peripheral clock gate bits of CGATSTAT0/CGATSET0/CGATCLR0.
#define XMC_SCU_PERIPHERAL_CLOCK_VADC (1u << 0)
#define XMC_SCU_PERIPHERAL_CLOCK_CCU40 (1u << 2)
#define XMC_SCU_PERIPHERAL_CLOCK_USIC0 (1u << 3)
#define XMC_SCU_PERIPHERAL_CLOCK_MATH (1u << 8)
#define XMC_SCU_PERIPHERAL_CLOCK_WDT (1u << 9)
#define XMC_SCU_PERIPHERAL_CLOCK_RTC (1u << 10)

// RSTSTAT: the causes of the resets since it was last cleared (bit positions
// unconfirmed on silicon; the twin's ChipParams::rst*Bit follow these).
#define SCU_RSTSTAT_PORST (1u << 0)   // power-on
#define SCU_RSTSTAT_SYSRST (1u << 2)  // AIRCR.SYSRESETREQ
#define SCU_RSTSTAT_LOCKUP (1u << 3)  // core lock-up (when RSTCON enables it)
#define SCU_RSTSTAT_WDT (1u << 5)     // watchdog
// RSTCLR
#define SCU_RSTCLR_RSCLR (1u << 0)  // clears RSTSTAT
// RSTCON: a core lock-up resets the chip (unconfirmed position; the twin's
// ChipParams::rstconLockupBit follows it)
#define SCU_RSTCON_LOCKUP_RESET (1u << 1)

#endif
