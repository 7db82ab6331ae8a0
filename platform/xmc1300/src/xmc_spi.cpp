#include "xmc_spi.h"

XMC_USIC_CH_STATUS_t XMC_SPI_CH_Init(XMC_USIC_CH_t* channel, const XMC_SPI_CH_CONFIG_t* config) {
  XMC_USIC_CH_Enable(channel);

  const bool master = config->bus_mode == XMC_SPI_CH_BUS_MODE_MASTER;
  const XMC_USIC_CH_STATUS_t status =
      master ? XMC_USIC_CH_SetBaudrate(channel, config->baudrate, 2u) : XMC_USIC_CH_STATUS_OK;
  // Passive data level high, continuous transmission, 8-bit words in an unlimited frame
  // until the caller sets word and frame length.
  channel->SCTR = USIC_SCTR_PDL | (1u << USIC_SCTR_TRM_Pos) | (0x3Fu << USIC_SCTR_FLE_Pos) | (7u << USIC_SCTR_WLE_Pos);
  // Single shot: a word leaves TBUF once; TDV clears when it is taken for a frame.
  channel->TCSR = (1u << USIC_TCSR_TDEN_Pos) | USIC_TCSR_TDSSM;
  // A master drives the select outputs in direct mode and ends a frame when TBUF runs empty.
  channel->PCR = master ? (USIC_PCR_SSC_MSLSEN | USIC_PCR_SSC_SELCTR | USIC_PCR_SSC_FEM |
                           (static_cast<uint32_t>(config->selo_inversion) & USIC_PCR_SSC_SELINV))
                        : 0u;
  channel->PSCR = 0xFFFFFFFFu;
  channel->CCR = config->parity_mode;  // mode stays off until XMC_SPI_CH_Start
  return status;
}

void XMC_SPI_CH_SetWordLength(XMC_USIC_CH_t* channel, uint8_t word_length) {
  channel->SCTR = (channel->SCTR & ~USIC_SCTR_WLE_Msk) | ((static_cast<uint32_t>(word_length - 1u) << USIC_SCTR_WLE_Pos) & USIC_SCTR_WLE_Msk);
}

void XMC_SPI_CH_SetFrameLength(XMC_USIC_CH_t* channel, uint8_t frame_length) {
  channel->SCTR = (channel->SCTR & ~USIC_SCTR_FLE_Msk) | ((static_cast<uint32_t>(frame_length - 1u) << USIC_SCTR_FLE_Pos) & USIC_SCTR_FLE_Msk);
}
