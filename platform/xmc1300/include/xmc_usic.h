// Operations common to both USIC protocols: enabling a channel, the baud-rate divider,
// input routing, the FIFOs and the status flags.
//
// Clock: a USIC channel counts from the peripheral clock, which on this chip is MCLK
// (= SystemCoreClock, 32 MHz after the start-up); the fast peripheral clock PCLK (2 x MCLK with
// CLKCR.PCLKSEL) drives only CCU4/CCU8/POSIF/BCCU/MATH. Unconfirmed on silicon: build with
// XMC_USIC_CLOCK_FROM_PCLK=1 should a bring-up show the USIC on PCLK. Either way the divider
// search gives 19200.2 Bd for 19200 (x16 oversampling) and exactly 400 kHz for the SPI master.
#ifndef XMC1300_XMC_USIC_H
#define XMC1300_XMC_USIC_H

#include "XMC1300.h"

#ifndef XMC_USIC_CLOCK_FROM_PCLK
#define XMC_USIC_CLOCK_FROM_PCLK 0
#endif

enum XMC_USIC_CH_STATUS_t : uint8_t {
  XMC_USIC_CH_STATUS_OK = 0,
  XMC_USIC_CH_STATUS_ERROR = 1,
  XMC_USIC_CH_STATUS_BUSY = 2,
};

enum XMC_USIC_CH_PARITY_MODE_t : uint16_t {
  XMC_USIC_CH_PARITY_MODE_NONE = 0x0000u,
  XMC_USIC_CH_PARITY_MODE_EVEN = 0x0200u,  // CCR.PM = 2
  XMC_USIC_CH_PARITY_MODE_ODD = 0x0300u,   // CCR.PM = 3
};

// FIFO of 2^n entries.
enum XMC_USIC_CH_FIFO_SIZE_t : uint8_t {
  XMC_USIC_CH_FIFO_DISABLED = 0,
  XMC_USIC_CH_FIFO_SIZE_2WORDS = 1,
  XMC_USIC_CH_FIFO_SIZE_4WORDS = 2,
  XMC_USIC_CH_FIFO_SIZE_8WORDS = 3,
  XMC_USIC_CH_FIFO_SIZE_16WORDS = 4,
  XMC_USIC_CH_FIFO_SIZE_32WORDS = 5,
  XMC_USIC_CH_FIFO_SIZE_64WORDS = 6,
};

extern "C" {
// USIC0 clock ungated, channel kernel enabled (KSCFG.MODEN read back), channel mode off.
void XMC_USIC_CH_Enable(XMC_USIC_CH_t* channel);
// Sets FDR/BRG so that f_PERIPH * STEP / 1024 / (PDIV + 1) / oversampling is the nearest
// rate at or above `rate` that the divider can make. ERROR, with FDR and BRG left as they
// were, for a rate below 100 Bd, an oversampling outside 1..32, or a rate (taken in whole
// 100 Bd) the divider cannot make within 0.5% (a UART's two ends tolerate a few percent
// between them: half a percent leaves the rest to the other end).
XMC_USIC_CH_STATUS_t XMC_USIC_CH_SetBaudrate(XMC_USIC_CH_t* channel, uint32_t rate, uint32_t oversampling);
// Input DX0..DX5 takes source 0..7 (DSEL), from the pin rather than the internal path.
void XMC_USIC_CH_SetInputSource(XMC_USIC_CH_t* channel, uint32_t input, uint8_t source);
// FIFO of 2^size entries starting at buffer entry `data_pointer`; `limit` sets the
// filling-level event. The module has one buffer of 64 entries for every FIFO of both
// channels: keep the ranges apart (e.g. transmit 0..31, receive 32..63), or words of one
// FIFO overwrite those of another. A FIFO's pointer is taken only while it is off, so each
// call switches the FIFO off, flushes it and sets it up again.
void XMC_USIC_CH_RXFIFO_Configure(XMC_USIC_CH_t* channel, uint32_t data_pointer, XMC_USIC_CH_FIFO_SIZE_t size, uint32_t limit);
void XMC_USIC_CH_TXFIFO_Configure(XMC_USIC_CH_t* channel, uint32_t data_pointer, XMC_USIC_CH_FIFO_SIZE_t size, uint32_t limit);
}

static inline uint32_t XMC_USIC_CH_GetStatusFlag(const XMC_USIC_CH_t* channel) { return channel->PSR; }
static inline void XMC_USIC_CH_ClearStatusFlag(XMC_USIC_CH_t* channel, uint32_t mask) { channel->PSCR = mask; }
static inline bool XMC_USIC_CH_RXFIFO_IsEmpty(const XMC_USIC_CH_t* channel) {
  return (channel->TRBSR & USIC_TRBSR_REMPTY) != 0u;
}
static inline bool XMC_USIC_CH_TXFIFO_IsFull(const XMC_USIC_CH_t* channel) {
  return (channel->TRBSR & USIC_TRBSR_TFULL) != 0u;
}
static inline bool XMC_USIC_CH_TXFIFO_IsEmpty(const XMC_USIC_CH_t* channel) {
  return (channel->TRBSR & USIC_TRBSR_TEMPTY) != 0u;
}
static inline uint32_t XMC_USIC_CH_RXFIFO_GetData(const XMC_USIC_CH_t* channel) { return channel->OUTR; }

#endif
