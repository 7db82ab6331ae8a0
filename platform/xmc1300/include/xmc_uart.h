// USIC channel in UART (ASC) mode: 8N1-style framing, oversampled receive.
#ifndef XMC1300_XMC_UART_H
#define XMC1300_XMC_UART_H

#include "xmc_usic.h"

struct XMC_UART_CH_CONFIG_t {
  uint32_t baudrate;                      // bits per second
  uint8_t data_bits;                      // 1..16 (0: 8)
  uint8_t frame_length;                   // 0: as data_bits
  uint8_t stop_bits;                      // 1 or 2 (0: 1)
  uint8_t oversampling;                   // 0: 16
  XMC_USIC_CH_PARITY_MODE_t parity_mode;  // 16 bit
};
static_assert(sizeof(XMC_UART_CH_CONFIG_t) == 12, "UART record layout");
static_assert(offsetof(XMC_UART_CH_CONFIG_t, data_bits) == 4, "UART record layout");
static_assert(offsetof(XMC_UART_CH_CONFIG_t, frame_length) == 5, "UART record layout");
static_assert(offsetof(XMC_UART_CH_CONFIG_t, stop_bits) == 6, "UART record layout");
static_assert(offsetof(XMC_UART_CH_CONFIG_t, oversampling) == 7, "UART record layout");
static_assert(offsetof(XMC_UART_CH_CONFIG_t, parity_mode) == 8, "UART record layout");

enum XMC_UART_CH_INPUT_t : uint32_t {
  XMC_UART_CH_INPUT_RXD = 0,  // DX0
  XMC_UART_CH_INPUT_RXD1 = 3, // DX3
  XMC_UART_CH_INPUT_RXD2 = 5, // DX5
};

#define XMC_UART_CH_STATUS_FLAG_RECEIVE_INDICATION USIC_PSR_RIF
#define XMC_UART_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION USIC_PSR_AIF
#define XMC_UART_CH_STATUS_FLAG_TRANSMIT_BUFFER_INDICATION USIC_PSR_TBIF

extern "C" {
// USIC0 clock on, channel enabled, record applied (rate from SystemCoreClock); the channel
// stays off until XMC_UART_CH_Start. The rate's status (XMC_USIC_CH_SetBaudrate): ERROR
// leaves the channel without a line speed, so it must not be started.
[[nodiscard]] XMC_USIC_CH_STATUS_t XMC_UART_CH_Init(XMC_USIC_CH_t* channel, const XMC_UART_CH_CONFIG_t* config);
}

static inline void XMC_UART_CH_SetInputSource(XMC_USIC_CH_t* channel, XMC_UART_CH_INPUT_t input, uint8_t source) {
  XMC_USIC_CH_SetInputSource(channel, input, source);
}
static inline void XMC_UART_CH_Start(XMC_USIC_CH_t* channel) {
  channel->CCR = (channel->CCR & ~USIC_CCR_MODE_Msk) | USIC_CCR_MODE_ASC;
}
// Sends one word: through the transmit FIFO when one is configured (waits while it is
// full), else through TBUF (waits while it still holds an unsent word).
static inline void XMC_UART_CH_Transmit(XMC_USIC_CH_t* channel, uint16_t data) {
  if ((channel->TBCTR & USIC_xBCTR_SIZE_Msk) == 0u) {
    while ((channel->TCSR & USIC_TCSR_TDV) != 0u) {
    }
    channel->PSCR = USIC_PSR_TBIF;
    channel->TBUF[0] = data;
  } else {
    while ((channel->TRBSR & USIC_TRBSR_TFULL) != 0u) {
    }
    channel->IN[0] = data;
  }
}
// The received word from the receive FIFO if one is configured, else the receive buffer.
static inline uint16_t XMC_UART_CH_GetReceivedData(const XMC_USIC_CH_t* channel) {
  return static_cast<uint16_t>((channel->RBCTR & USIC_xBCTR_SIZE_Msk) == 0u ? channel->RBUF : channel->OUTR);
}
static inline uint32_t XMC_UART_CH_GetStatusFlag(const XMC_USIC_CH_t* channel) { return channel->PSR; }
static inline void XMC_UART_CH_ClearStatusFlag(XMC_USIC_CH_t* channel, uint32_t mask) { channel->PSCR = mask; }

#endif
