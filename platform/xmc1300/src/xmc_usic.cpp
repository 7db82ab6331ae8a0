#include "xmc_usic.h"

#include "xmc_scu.h"

void XMC_USIC_CH_Enable(XMC_USIC_CH_t* channel) {
  // Both channels belong to USIC0, the only module: one clock gate.
  XMC_SCU_CLOCK_UngatePeripheralClock(XMC_SCU_PERIPHERAL_CLOCK_USIC0);
  channel->KSCFG = USIC_KSCFG_MODEN | USIC_KSCFG_BPMODEN;
  while ((channel->KSCFG & USIC_KSCFG_MODEN) == 0u) {
  }
  channel->CCR = USIC_CCR_MODE_DISABLED;
}

// Fractional divider: f_FD = f * STEP / 1024, then f_PDIV = f_FD / (PDIV + 1), and the
// protocol divides by `oversampling` (UART: DCTQ + 1 time quanta per bit; SPI master: the
// shift clock is f_PDIV / 2). So PDIV + 1 = f * STEP / (1024 * rate * oversampling): try every
// STEP and keep the one whose quotient has the smallest fractional part. Truncating the
// quotient makes the rate come out at or just above the one asked for. Frequencies are taken
// in units of 100 Hz so that f * STEP stays within 32 bits up to 4 GHz.
XMC_USIC_CH_STATUS_t XMC_USIC_CH_SetBaudrate(XMC_USIC_CH_t* channel, uint32_t rate, uint32_t oversampling) {
#if XMC_USIC_CLOCK_FROM_PCLK
  const uint32_t clock = XMC_SCU_CLOCK_GetFastPeripheralClockFrequency() / 100u;
#else
  const uint32_t clock = XMC_SCU_CLOCK_GetPeripheralClockFrequency() / 100u;
#endif
  const uint32_t per_bit = (rate / 100u) * oversampling;
  if (per_bit == 0u || oversampling > 32u) return XMC_USIC_CH_STATUS_ERROR;

  uint32_t best_step = 0u, best_pdiv = 0u, best_frac = 1024u;
  for (uint32_t step = 1023u; step > 0u; --step) {
    const uint32_t q = (clock * step) / per_bit;  // (PDIV + 1) * 1024
    const uint32_t pdiv = q >> 10;
    const uint32_t frac = q & 0x3FFu;
    if (pdiv >= 1u && pdiv <= 1024u && frac < best_frac) {
      best_frac = frac;
      best_pdiv = pdiv;
      best_step = step;
    }
  }
  // The rate made is rate * (1 + frac / (1024 * PDIV)): at most 0.5% above it.
  if (best_step == 0u || best_frac * 200u > best_pdiv * 1024u) return XMC_USIC_CH_STATUS_ERROR;

  channel->FDR = USIC_FDR_DM_FRACTIONAL | (best_step << USIC_FDR_STEP_Pos);
  channel->BRG = (channel->BRG & ~(USIC_BRG_CLKSEL_Msk | USIC_BRG_CTQSEL_Msk | USIC_BRG_PCTQ_Msk | USIC_BRG_DCTQ_Msk |
                                   USIC_BRG_PDIV_Msk | USIC_BRG_PPPEN)) |
                 ((oversampling - 1u) << USIC_BRG_DCTQ_Pos) | ((best_pdiv - 1u) << USIC_BRG_PDIV_Pos);
  return XMC_USIC_CH_STATUS_OK;
}

void XMC_USIC_CH_SetInputSource(XMC_USIC_CH_t* channel, uint32_t input, uint8_t source) {
  channel->DXCR[input] = (channel->DXCR[input] & ~(USIC_DXCR_DSEL_Msk | USIC_DXCR_INSW)) |
                         ((static_cast<uint32_t>(source) << USIC_DXCR_DSEL_Pos) & USIC_DXCR_DSEL_Msk);
}

void XMC_USIC_CH_RXFIFO_Configure(XMC_USIC_CH_t* channel, uint32_t data_pointer, XMC_USIC_CH_FIFO_SIZE_t size,
                                  uint32_t limit) {
  channel->RBCTR = 0u;  // a FIFO's pointer may only change while it is switched off
  channel->TRBSCR = USIC_TRBSCR_FLUSHRB;
  channel->RBCTR = USIC_RBCTR_LOF | ((data_pointer << USIC_xBCTR_DPTR_Pos) & USIC_xBCTR_DPTR_Msk) |
                   ((limit << USIC_xBCTR_LIMIT_Pos) & USIC_xBCTR_LIMIT_Msk) |
                   ((static_cast<uint32_t>(size) << USIC_xBCTR_SIZE_Pos) & USIC_xBCTR_SIZE_Msk);
}

void XMC_USIC_CH_TXFIFO_Configure(XMC_USIC_CH_t* channel, uint32_t data_pointer, XMC_USIC_CH_FIFO_SIZE_t size,
                                  uint32_t limit) {
  channel->TBCTR = 0u;
  channel->TRBSCR = USIC_TRBSCR_FLUSHTB;
  channel->TBCTR = ((data_pointer << USIC_xBCTR_DPTR_Pos) & USIC_xBCTR_DPTR_Msk) |
                   ((limit << USIC_xBCTR_LIMIT_Pos) & USIC_xBCTR_LIMIT_Msk) |
                   ((static_cast<uint32_t>(size) << USIC_xBCTR_SIZE_Pos) & USIC_xBCTR_SIZE_Msk);
}
