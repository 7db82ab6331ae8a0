// UART to the PC: USIC0 channel 1, receive on P1.3, transmit on P1.2.
#include "ASC.h"

#include <stdint.h>

// Line speed, a build option (CMake cache variable OSTREL_BAUD); the PC must
// open its port at the same rate.
#ifndef OSTREL_BAUD
#define OSTREL_BAUD 19200
#endif

namespace {

// The divider search of XMC_USIC_CH_SetBaudrate at the gateway's fixed clock,
// at build time: the rate the channel will run at, in millibaud (0 when the
// divider cannot make it). Keep the two in step.
constexpr uint32_t kClockHz = 32000000u;
constexpr uint32_t kOversampling = 16u;  // the record's 0

constexpr uint64_t UartMilliBaud(uint32_t rate) {
  const uint32_t clock = kClockHz / 100u;
  const uint32_t perBit = (rate / 100u) * kOversampling;
  if (perBit == 0u) return 0u;
  uint32_t bestStep = 0u, bestPdiv = 0u, bestFrac = 1024u;
  for (uint32_t step = 1023u; step > 0u; --step) {
    const uint32_t q = (clock * step) / perBit;
    const uint32_t pdiv = q >> 10;
    const uint32_t frac = q & 0x3FFu;
    if (pdiv >= 1u && pdiv <= 1024u && frac < bestFrac) {
      bestFrac = frac;
      bestPdiv = pdiv;
      bestStep = step;
    }
  }
  if (bestStep == 0u) return 0u;
  return uint64_t(kClockHz) * bestStep * 1000u / (1024u * uint64_t(bestPdiv) * kOversampling);
}

constexpr uint64_t kMilliBaud = UartMilliBaud(OSTREL_BAUD);
// 19200 gives 19200.2 Bd, 115200 gives 115234 Bd. A UART tolerates a few
// percent between the two ends; keep ours within 0.5%.
static_assert(kMilliBaud != 0u, "OSTREL_BAUD: the USIC divider cannot make this rate at 32 MHz");
static_assert(kMilliBaud * 1000u >= uint64_t(OSTREL_BAUD) * 995000u &&
                  kMilliBaud * 1000u <= uint64_t(OSTREL_BAUD) * 1005000u,
              "OSTREL_BAUD: the USIC divider misses this rate by more than 0.5% at 32 MHz");

}  // namespace

XMC_UART_CH_CONFIG_t uart_config = {
    .baudrate = OSTREL_BAUD,
    .data_bits = 8,
    .frame_length = 8,
    .stop_bits = 1,
    .oversampling = 0,  // library default: 16 samples per bit
    .parity_mode = XMC_USIC_CH_PARITY_MODE_NONE,
};

XMC_GPIO_CONFIG_t rx_pin_config = {
    .mode = XMC_GPIO_MODE_INPUT_PULL_UP,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0),
};

XMC_GPIO_CONFIG_t asc_tx_pin_config = {
    .mode = XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT7,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0),
};

// The two FIFOs get separate halves of the 64-entry FIFO buffer, so a byte
// sent to the PC can never overwrite a received byte still waiting in the
// queue: transmit entries 0-31, receive entries 32-63.
static constexpr uint32_t kTxFifoStart = 0;
static constexpr uint32_t kRxFifoStart = 32;

extern "C" void ASC_Init(void) {
  XMC_UART_CH_Init(USIC0_CH1, &uart_config);
  XMC_UART_CH_SetInputSource(USIC0_CH1, XMC_UART_CH_INPUT_RXD, 0);
  XMC_USIC_CH_RXFIFO_Configure(USIC0_CH1, kRxFifoStart, XMC_USIC_CH_FIFO_SIZE_32WORDS, 31);
  XMC_USIC_CH_TXFIFO_Configure(USIC0_CH1, kTxFifoStart, XMC_USIC_CH_FIFO_SIZE_32WORDS, 0);
  XMC_UART_CH_Start(USIC0_CH1);
  XMC_GPIO_Init(XMC_GPIO_PORT1, 3, &rx_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT1, 2, &asc_tx_pin_config);
}
