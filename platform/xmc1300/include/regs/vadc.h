// VADC: the global block (clock control, global configuration, background source) and the
// group blocks (arbiter, result registers). Only the registers the firmware touches are named.
#ifndef XMC1300_REGS_VADC_H
#define XMC1300_REGS_VADC_H

#include "common.h"

struct VADC_GLOBAL_TypeDef {
  __IO uint32_t CLC;             // 0x000 module clock control
  __I uint32_t RESERVED0;        // 0x004
  __I uint32_t ID;               // 0x008
  __I uint32_t RESERVED1[7];     // 0x00C
  __IO uint32_t OCS;             // 0x028
  __I uint32_t RESERVED2[21];    // 0x02C
  __IO uint32_t GLOBCFG;         // 0x080
  __I uint32_t RESERVED3[63];    // 0x084
  __IO uint32_t BRSSEL[2];       // 0x180 background request channel select, per group
  __I uint32_t RESERVED4[14];    // 0x188
  __IO uint32_t BRSPND[2];       // 0x1C0
  __I uint32_t RESERVED5[14];    // 0x1C8
  __IO uint32_t BRSCTRL;         // 0x200
  __IO uint32_t BRSMR;           // 0x204 background request source mode
  __I uint32_t RESERVED6[30];    // 0x208
  __IO uint32_t GLOBRCR;         // 0x280
  __I uint32_t RESERVED7[31];    // 0x284
  __IO uint32_t GLOBRES;         // 0x300
};

struct VADC_G_TypeDef {
  __I uint32_t RESERVED0[32];  // 0x000
  __IO uint32_t ARBCFG;        // 0x080 arbiter configuration
  __IO uint32_t ARBPR;         // 0x084 arbitration priority
  __IO uint32_t CHASS;         // 0x088
  __I uint32_t RESERVED1[93];  // 0x08C
  __IO uint32_t CHCTR[8];      // 0x200 channel control
  __I uint32_t RESERVED2[24];  // 0x220
  __IO uint32_t RCR[16];       // 0x280 result control
  __I uint32_t RESERVED3[16];  // 0x2C0
  __IO uint32_t RES[16];       // 0x300 results
};

#define XMC_VADC_BASE 0x48030000u
#define XMC_VADC_G0_BASE 0x48030400u
#define XMC_VADC_G1_BASE 0x48030800u

XMC_REG_AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, CLC, 0x48030000u);
XMC_REG_AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, GLOBCFG, 0x48030080u);
XMC_REG_AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSSEL[1], 0x48030184u);
XMC_REG_AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSMR, 0x48030204u);
XMC_REG_AT(XMC_VADC_G1_BASE, VADC_G_TypeDef, ARBCFG, 0x48030880u);
XMC_REG_AT(XMC_VADC_G1_BASE, VADC_G_TypeDef, ARBPR, 0x48030884u);
XMC_REG_AT(XMC_VADC_G1_BASE, VADC_G_TypeDef, RES[0], 0x48030B00u);

#define VADC_CLC_DISR (1u << 0)     // module disable request
#define VADC_CLC_DISS (1u << 1)     // module disabled status
#define VADC_GLOBCFG_SUCAL (1u << 31)  // start-up calibration
#define VADC_BRSMR_ENGT_Msk (3u << 0)
#define VADC_BRSMR_ENSI (1u << 3)
#define VADC_BRSMR_SCAN (1u << 4)
#define VADC_BRSMR_LDEV (1u << 9)
#define VADC_ARBCFG_ANONC_Msk (3u << 0)  // converter on
#define VADC_ARBCFG_CAL (1u << 28)       // calibration running
#define VADC_ARBPR_ASEN2 (1u << 26)      // background source slot enabled
#define VADC_RES_VF (1u << 31)           // result valid
#define VADC_RES_RESULT_Msk 0xFFFFu

#endif
