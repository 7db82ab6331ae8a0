// USIC channel in SPI (SSC) mode, master or slave.
#ifndef XMC1300_XMC_SPI_H
#define XMC1300_XMC_SPI_H

#include "xmc_usic.h"

enum XMC_SPI_CH_BUS_MODE_t : uint8_t {
  XMC_SPI_CH_BUS_MODE_MASTER = 0,
  XMC_SPI_CH_BUS_MODE_SLAVE = 1,
};

// Polarity of the select outputs relative to the internal select signal (PCR.SELINV).
enum XMC_SPI_CH_SLAVE_SEL_MSLS_INV_t : uint8_t {
  XMC_SPI_CH_SLAVE_SEL_SAME_AS_MSLS = 0,
  XMC_SPI_CH_SLAVE_SEL_INV_TO_MSLS = 4,  // select active low
};

struct XMC_SPI_CH_CONFIG_t {
  uint32_t baudrate;                               // shift clock in Hz (master only)
  XMC_SPI_CH_BUS_MODE_t bus_mode;                  // 8 bit
  XMC_SPI_CH_SLAVE_SEL_MSLS_INV_t selo_inversion;  // 8 bit (master only)
  XMC_USIC_CH_PARITY_MODE_t parity_mode;           // 16 bit
};
static_assert(sizeof(XMC_SPI_CH_CONFIG_t) == 8, "SPI record layout");
static_assert(offsetof(XMC_SPI_CH_CONFIG_t, bus_mode) == 4, "SPI record layout");
static_assert(offsetof(XMC_SPI_CH_CONFIG_t, selo_inversion) == 5, "SPI record layout");
static_assert(offsetof(XMC_SPI_CH_CONFIG_t, parity_mode) == 6, "SPI record layout");

enum XMC_SPI_CH_INPUT_t : uint32_t {
  XMC_SPI_CH_INPUT_DIN0 = 0,          // DX0: data in
  XMC_SPI_CH_INPUT_SLAVE_SCLKIN = 1,  // DX1: shift clock in (slave)
  XMC_SPI_CH_INPUT_SLAVE_SELIN = 2,   // DX2: select in (slave)
  XMC_SPI_CH_INPUT_DIN1 = 3,
  XMC_SPI_CH_INPUT_DIN2 = 4,
  XMC_SPI_CH_INPUT_DIN3 = 5,
};

// Select outputs driven by a master (PCR.SELO bits).
enum XMC_SPI_CH_SLAVE_SELECT_t : uint32_t {
  XMC_SPI_CH_SLAVE_SELECT_0 = 0x10000u,
  XMC_SPI_CH_SLAVE_SELECT_1 = 0x20000u,
  XMC_SPI_CH_SLAVE_SELECT_2 = 0x40000u,
  XMC_SPI_CH_SLAVE_SELECT_3 = 0x80000u,
};

// Events (CCR interrupt enables).
enum XMC_SPI_CH_EVENT_t : uint32_t {
  XMC_SPI_CH_EVENT_RECEIVE_START = 0x0400u,
  XMC_SPI_CH_EVENT_DATA_LOST = 0x0800u,
  XMC_SPI_CH_EVENT_TRANSMIT_SHIFT = 0x1000u,
  XMC_SPI_CH_EVENT_TRANSMIT_BUFFER = 0x2000u,
  XMC_SPI_CH_EVENT_STANDARD_RECEIVE = 0x4000u,
  XMC_SPI_CH_EVENT_ALTERNATIVE_RECEIVE = 0x8000u,
  XMC_SPI_CH_EVENT_BAUD_RATE_GENERATOR = 0x10000u,
};

// Status flags (PSR).
enum XMC_SPI_CH_STATUS_FLAG_t : uint32_t {
  XMC_SPI_CH_STATUS_FLAG_MSLS = 0x0001u,
  XMC_SPI_CH_STATUS_FLAG_DX2S = 0x0002u,
  XMC_SPI_CH_STATUS_FLAG_RECEIVER_START_INDICATION = 0x0400u,
  XMC_SPI_CH_STATUS_FLAG_DATA_LOST_INDICATION = 0x0800u,
  XMC_SPI_CH_STATUS_FLAG_TRANSMIT_SHIFT_INDICATION = 0x1000u,
  XMC_SPI_CH_STATUS_FLAG_TRANSMIT_BUFFER_INDICATION = 0x2000u,
  XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION = 0x4000u,
  XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION = 0x8000u,
};

// TBUF entry used for a transfer (0: standard full-duplex).
enum XMC_SPI_CH_MODE_t : uint32_t {
  XMC_SPI_CH_MODE_STANDARD = 0,
};

extern "C" {
// USIC0 clock on, channel enabled, record applied. Master: shift clock `baudrate` from
// SystemCoreClock, select outputs under hardware control with `selo_inversion`. Slave: no
// rate and no select output. Transmit data is single-shot (TCSR.TDSSM): a word is sent once
// and a frame that finds no new word sends the passive level (all ones). A master's rate
// status (XMC_USIC_CH_SetBaudrate; ERROR: no shift clock, do not start it); a slave: OK.
[[nodiscard]] XMC_USIC_CH_STATUS_t XMC_SPI_CH_Init(XMC_USIC_CH_t* channel, const XMC_SPI_CH_CONFIG_t* config);
// Bits per word (1..16) and per frame (1..63; 64 = unlimited).
void XMC_SPI_CH_SetWordLength(XMC_USIC_CH_t* channel, uint8_t word_length);
void XMC_SPI_CH_SetFrameLength(XMC_USIC_CH_t* channel, uint8_t frame_length);
}

static inline void XMC_SPI_CH_SetBitOrderMsbFirst(XMC_USIC_CH_t* channel) { channel->SCTR |= USIC_SCTR_SDIR; }
static inline void XMC_SPI_CH_SetBitOrderLsbFirst(XMC_USIC_CH_t* channel) { channel->SCTR &= ~USIC_SCTR_SDIR; }
static inline void XMC_SPI_CH_SetInputSource(XMC_USIC_CH_t* channel, XMC_SPI_CH_INPUT_t input, uint8_t source) {
  XMC_USIC_CH_SetInputSource(channel, input, source);
}
static inline void XMC_SPI_CH_EnableInputInversion(XMC_USIC_CH_t* channel, XMC_SPI_CH_INPUT_t input) {
  channel->DXCR[input] |= USIC_DXCR_DPOL;
}
static inline void XMC_SPI_CH_DisableInputInversion(XMC_USIC_CH_t* channel, XMC_SPI_CH_INPUT_t input) {
  channel->DXCR[input] &= ~USIC_DXCR_DPOL;
}
static inline void XMC_SPI_CH_EnableSlaveSelect(XMC_USIC_CH_t* channel, XMC_SPI_CH_SLAVE_SELECT_t select) {
  channel->PCR = (channel->PCR & ~USIC_PCR_SSC_SELO_Msk) | select;
}
static inline void XMC_SPI_CH_DisableSlaveSelect(XMC_USIC_CH_t* channel) { channel->PCR &= ~USIC_PCR_SSC_SELO_Msk; }
static inline void XMC_SPI_CH_EnableEvent(XMC_USIC_CH_t* channel, uint32_t event) { channel->CCR |= event; }
static inline void XMC_SPI_CH_DisableEvent(XMC_USIC_CH_t* channel, uint32_t event) { channel->CCR &= ~event; }
static inline void XMC_SPI_CH_Start(XMC_USIC_CH_t* channel) {
  channel->CCR = (channel->CCR & ~USIC_CCR_MODE_Msk) | USIC_CCR_MODE_SSC;
}
// No FIFO: waits until TBUF holds no unsent word, clears the transmit-buffer flag and writes
// the word; returns at once (not when the transfer ends). With a FIFO: waits while it is full.
static inline void XMC_SPI_CH_Transmit(XMC_USIC_CH_t* channel, uint16_t data, XMC_SPI_CH_MODE_t mode) {
  if ((channel->TBCTR & USIC_xBCTR_SIZE_Msk) == 0u) {
    while ((channel->TCSR & USIC_TCSR_TDV) != 0u) {
    }
    channel->PSCR = USIC_PSR_TBIF;
    channel->TBUF[mode] = data;
  } else {
    while ((channel->TRBSR & USIC_TRBSR_TFULL) != 0u) {
    }
    channel->IN[mode] = data;
  }
}
// The received word from the receive FIFO if one is configured, else the receive buffer.
static inline uint16_t XMC_SPI_CH_GetReceivedData(const XMC_USIC_CH_t* channel) {
  return static_cast<uint16_t>((channel->RBCTR & USIC_xBCTR_SIZE_Msk) == 0u ? channel->RBUF : channel->OUTR);
}
static inline uint32_t XMC_SPI_CH_GetStatusFlag(const XMC_USIC_CH_t* channel) { return channel->PSR; }
static inline void XMC_SPI_CH_ClearStatusFlag(XMC_USIC_CH_t* channel, uint32_t mask) { channel->PSCR = mask; }

#endif
