// Analog comparator / out-of-range comparator control block. Only ORCCTRL is used.
#ifndef XMC1300_REGS_COMPARATOR_H
#define XMC1300_REGS_COMPARATOR_H

#include "common.h"

struct COMPARATOR_TypeDef {
  __IO uint32_t ORCCTRL;  // 0x00 out-of-range comparator control
};

#define XMC_COMPARATOR_BASE 0x40010500u
XMC_REG_AT(XMC_COMPARATOR_BASE, COMPARATOR_TypeDef, ORCCTRL, 0x40010500u);

#endif
