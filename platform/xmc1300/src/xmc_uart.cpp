#include "xmc_uart.h"

XMC_USIC_CH_STATUS_t XMC_UART_CH_Init(XMC_USIC_CH_t* channel, const XMC_UART_CH_CONFIG_t* config) {
  XMC_USIC_CH_Enable(channel);

  const uint32_t oversampling = config->oversampling != 0u ? config->oversampling : 16u;
  const uint32_t data_bits = config->data_bits != 0u ? config->data_bits : 8u;
  const uint32_t frame_length = config->frame_length != 0u ? config->frame_length : data_bits;
  const XMC_USIC_CH_STATUS_t status = XMC_USIC_CH_SetBaudrate(channel, config->baudrate, oversampling);

  // Three samples around the middle of the bit, majority decision.
  channel->PCR = USIC_PCR_ASC_SMD | (config->stop_bits == 2u ? USIC_PCR_ASC_STPB : 0u) |
                 ((((oversampling >> 1) + 1u) << USIC_PCR_ASC_SP_Pos) & USIC_PCR_ASC_SP_Msk);
  // Least significant bit first, idle level high, continuous transmission.
  channel->SCTR = USIC_SCTR_PDL | (1u << USIC_SCTR_TRM_Pos) | ((frame_length - 1u) << USIC_SCTR_FLE_Pos) |
                  ((data_bits - 1u) << USIC_SCTR_WLE_Pos);
  channel->TCSR = (1u << USIC_TCSR_TDEN_Pos) | USIC_TCSR_TDSSM;
  channel->PSCR = 0xFFFFFFFFu;
  channel->CCR = config->parity_mode;  // mode stays off until XMC_UART_CH_Start
  return status;
}
