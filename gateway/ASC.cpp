// UART to the PC: USIC0 channel 1, receive on P1.3, transmit on P1.2.
#include "ASC.h"

#include <stdint.h>

// Line speed, a build option (CMake cache variable OSTREL_BAUD); the PC must
// open its port at the same rate. XMC_UART_CH_Init says whether the divider
// makes it (within 0.5%) at the clock the chip runs at.
#ifndef OSTREL_BAUD
#define OSTREL_BAUD 19200
#endif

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

extern "C" XMC_USIC_CH_STATUS_t ASC_Init(void) {
  const XMC_USIC_CH_STATUS_t status = XMC_UART_CH_Init(USIC0_CH1, &uart_config);
  if (status != XMC_USIC_CH_STATUS_OK) return status;
  XMC_UART_CH_SetInputSource(USIC0_CH1, XMC_UART_CH_INPUT_RXD, 0);
  XMC_USIC_CH_RXFIFO_Configure(USIC0_CH1, kRxFifoStart, XMC_USIC_CH_FIFO_SIZE_32WORDS, 31);
  XMC_USIC_CH_TXFIFO_Configure(USIC0_CH1, kTxFifoStart, XMC_USIC_CH_FIFO_SIZE_32WORDS, 0);
  XMC_UART_CH_Start(USIC0_CH1);
  XMC_GPIO_Init(XMC_GPIO_PORT1, 3, &rx_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT1, 2, &asc_tx_pin_config);
  return XMC_USIC_CH_STATUS_OK;
}
