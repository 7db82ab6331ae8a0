// USIC (universal serial interface channel) register map: one block per channel.
// The XMC1300 has one module, USIC0, with channels 0 and 1. The module itself is switched
// on through its clock gate in the SCU (regs/scu.h); each channel then through KSCFG.
#ifndef XMC1300_REGS_USIC_H
#define XMC1300_REGS_USIC_H

#include "common.h"

struct USIC_CH_TypeDef {
  __I uint32_t RESERVED0;     // 0x000
  __I uint32_t CCFG;          // 0x004 channel configuration (read only)
  __I uint32_t RESERVED1;     // 0x008 module ID in channel 0's block
  __IO uint32_t KSCFG;        // 0x00C kernel state configuration
  __IO uint32_t FDR;          // 0x010 fractional divider
  __IO uint32_t BRG;          // 0x014 baud rate generator
  __IO uint32_t INPR;         // 0x018 interrupt node pointers
  __IO uint32_t DXCR[6];      // 0x01C DX0CR .. 0x030 DX5CR input control
  __IO uint32_t SCTR;         // 0x034 shift control
  __IO uint32_t TCSR;         // 0x038 transmit control/status
  __IO uint32_t PCR;          // 0x03C protocol control (ASC / SSC meaning)
  __IO uint32_t CCR;          // 0x040 channel control
  __IO uint32_t CMTR;         // 0x044 capture mode timer
  __IO uint32_t PSR;          // 0x048 protocol status
  __O uint32_t PSCR;          // 0x04C protocol status clear
  __I uint32_t RBUFSR;        // 0x050 receive buffer status
  __I uint32_t RBUF;          // 0x054 receive buffer
  __I uint32_t RBUFD;         // 0x058 receive buffer (debug, no side effect)
  __I uint32_t RBUF0;         // 0x05C
  __I uint32_t RBUF1;         // 0x060
  __I uint32_t RBUF01SR;      // 0x064
  __O uint32_t FMR;           // 0x068 flag modification
  __I uint32_t RESERVED2[5];  // 0x06C
  __IO uint32_t TBUF[32];     // 0x080 transmit buffer inputs
  __IO uint32_t BYP;          // 0x100
  __IO uint32_t BYPCR;        // 0x104
  __IO uint32_t TBCTR;        // 0x108 transmit FIFO control
  __IO uint32_t RBCTR;        // 0x10C receive FIFO control
  __I uint32_t TRBPTR;        // 0x110 FIFO pointers
  __IO uint32_t TRBSR;        // 0x114 FIFO status
  __O uint32_t TRBSCR;        // 0x118 FIFO status clear
  __I uint32_t OUTR;          // 0x11C receive FIFO output (read pops)
  __I uint32_t OUTDR;         // 0x120 receive FIFO output (debug, no pop)
  __I uint32_t RESERVED3[23]; // 0x124
  __O uint32_t IN[32];        // 0x180 transmit FIFO inputs
};
static_assert(sizeof(USIC_CH_TypeDef) == 0x200, "USIC channel block is 512 bytes");

#define XMC_USIC0_CH0_BASE 0x48000000u
#define XMC_USIC0_CH1_BASE 0x48000200u

XMC_REG_AT(XMC_USIC0_CH1_BASE, USIC_CH_TypeDef, TRBSR, 0x48000314u);
XMC_REG_AT(XMC_USIC0_CH1_BASE, USIC_CH_TypeDef, OUTR, 0x4800031Cu);
XMC_REG_AT(XMC_USIC0_CH1_BASE, USIC_CH_TypeDef, IN, 0x48000380u);
XMC_REG_AT(XMC_USIC0_CH0_BASE, USIC_CH_TypeDef, KSCFG, 0x4800000Cu);
XMC_REG_AT(XMC_USIC0_CH0_BASE, USIC_CH_TypeDef, TBUF, 0x48000080u);
XMC_REG_AT(XMC_USIC0_CH0_BASE, USIC_CH_TypeDef, PSR, 0x48000048u);

// KSCFG
#define USIC_KSCFG_MODEN (1u << 0)    // module enable
#define USIC_KSCFG_BPMODEN (1u << 1)  // write protection of MODEN off for this write

// FDR: f_FD = f_PERIPH * STEP / 1024 in fractional mode
#define USIC_FDR_STEP_Pos 0
#define USIC_FDR_STEP_Msk (0x3FFu << 0)
#define USIC_FDR_DM_Pos 14
#define USIC_FDR_DM_FRACTIONAL (2u << 14)

// BRG
#define USIC_BRG_CLKSEL_Msk (3u << 0)
#define USIC_BRG_PPPEN (1u << 4)
#define USIC_BRG_CTQSEL_Msk (3u << 6)
#define USIC_BRG_PCTQ_Pos 8
#define USIC_BRG_PCTQ_Msk (3u << 8)
#define USIC_BRG_DCTQ_Pos 10
#define USIC_BRG_DCTQ_Msk (0x1Fu << 10)
#define USIC_BRG_PDIV_Pos 16
#define USIC_BRG_PDIV_Msk (0x3FFu << 16)
#define USIC_BRG_SCLKCFG_Pos 30
#define USIC_BRG_SCLKCFG_Msk (3u << 30)

// DXnCR
#define USIC_DXCR_DSEL_Pos 0
#define USIC_DXCR_DSEL_Msk (7u << 0)
#define USIC_DXCR_INSW (1u << 4)
#define USIC_DXCR_DFEN (1u << 5)
#define USIC_DXCR_DSEN (1u << 6)
#define USIC_DXCR_DPOL (1u << 8)

// SCTR
#define USIC_SCTR_SDIR (1u << 0)  // 1: most significant bit first
#define USIC_SCTR_PDL (1u << 1)   // passive data level
#define USIC_SCTR_TRM_Pos 8
#define USIC_SCTR_TRM_Msk (3u << 8)
#define USIC_SCTR_FLE_Pos 16
#define USIC_SCTR_FLE_Msk (0x3Fu << 16)
#define USIC_SCTR_WLE_Pos 24
#define USIC_SCTR_WLE_Msk (0xFu << 24)

// TCSR
#define USIC_TCSR_TDSSM (1u << 8)  // single shot: TBUF data counts as sent once loaded
#define USIC_TCSR_TDEN_Pos 10
#define USIC_TCSR_TDEN_Msk (3u << 10)
#define USIC_TCSR_TDV (1u << 7)    // transmit data valid (read only)

// PCR in UART (ASC) mode
#define USIC_PCR_ASC_SMD (1u << 0)  // majority decision sampling
#define USIC_PCR_ASC_STPB (1u << 1) // two stop bits
#define USIC_PCR_ASC_SP_Pos 8       // sample point
#define USIC_PCR_ASC_SP_Msk (0x1Fu << 8)
// PCR in SPI (SSC) mode
#define USIC_PCR_SSC_MSLSEN (1u << 0)  // master drives the select outputs
#define USIC_PCR_SSC_SELCTR (1u << 1)  // direct select mode
#define USIC_PCR_SSC_SELINV (1u << 2)  // select outputs active low
#define USIC_PCR_SSC_FEM (1u << 3)     // frame end only when TBUF runs empty
#define USIC_PCR_SSC_SELO_Pos 16
#define USIC_PCR_SSC_SELO_Msk (0xFFu << 16)

// CCR
#define USIC_CCR_MODE_Pos 0
#define USIC_CCR_MODE_Msk (0xFu << 0)
#define USIC_CCR_MODE_DISABLED 0u
#define USIC_CCR_MODE_SSC 1u
#define USIC_CCR_MODE_ASC 2u
#define USIC_CCR_PM_Pos 8
#define USIC_CCR_PM_Msk (3u << 8)
#define USIC_CCR_RIEN (1u << 14)  // standard receive event -> interrupt
#define USIC_CCR_AIEN (1u << 15)  // alternative receive event -> interrupt

// RBUFSR: receive buffer status
#define USIC_RBUFSR_RDV0 (1u << 13)  // receive buffer 0 holds a word
#define USIC_RBUFSR_RDV1 (1u << 14)  // receive buffer 1 holds a word
// FMR: flag modification
#define USIC_FMR_MTDV_CLEAR (2u << 0)  // MTDV = 10b: withdraw the word waiting in TBUF (TCSR.TDV = 0)

// PSR (common flags)
#define USIC_PSR_TBIF (1u << 13)
#define USIC_PSR_RIF (1u << 14)
#define USIC_PSR_AIF (1u << 15)

// TBCTR / RBCTR (FIFO)
#define USIC_xBCTR_DPTR_Pos 0
#define USIC_xBCTR_DPTR_Msk (0x3Fu << 0)
#define USIC_xBCTR_LIMIT_Pos 8
#define USIC_xBCTR_LIMIT_Msk (0x3Fu << 8)
#define USIC_xBCTR_SIZE_Pos 24
#define USIC_xBCTR_SIZE_Msk (7u << 24)
#define USIC_RBCTR_LOF (1u << 28)  // receive limit event on filling level above LIMIT

// TRBSR
#define USIC_TRBSR_REMPTY (1u << 3)
#define USIC_TRBSR_RFULL (1u << 4)
#define USIC_TRBSR_TEMPTY (1u << 11)
#define USIC_TRBSR_TFULL (1u << 12)
// TRBSCR
#define USIC_TRBSCR_FLUSHRB (1u << 14)
#define USIC_TRBSCR_FLUSHTB (1u << 15)

#endif
