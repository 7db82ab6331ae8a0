// UART channel to the PC (USIC0 channel 1, 8N1 at OSTREL_BAUD, 19200 Bd by default).
#ifndef OSTREL_ASC_H
#define OSTREL_ASC_H

#include <xmc_gpio.h>
#include <xmc_uart.h>

extern XMC_UART_CH_CONFIG_t uart_config;
extern XMC_GPIO_CONFIG_t rx_pin_config;
extern XMC_GPIO_CONFIG_t asc_tx_pin_config;

// Sets up USIC0 channel 1 as the UART with a receive queue and starts it;
// ERROR (nothing started, pins untouched) when the rate cannot be made.
extern "C" XMC_USIC_CH_STATUS_t ASC_Init(void);

#endif
