// Ostrel: relays the PC's UART bytes to the target over SPI (master) and
// passes back the target's block replies.
#ifndef OSTREL_MAIN_H
#define OSTREL_MAIN_H

#include <stdint.h>

#include <xmc_gpio.h>
#include <xmc_spi.h>

#include "ostrel_timing.h"

extern uint16_t TxData;
extern uint8_t RxData;

extern XMC_SPI_CH_CONFIG_t spi_config;
extern XMC_GPIO_CONFIG_t tx_pin_config;
extern XMC_GPIO_CONFIG_t dx_pin_config;
extern XMC_GPIO_CONFIG_t selo_pin_config;
extern XMC_GPIO_CONFIG_t clk_pin_config;
extern XMC_GPIO_CONFIG_t pot_pin_config;
extern XMC_GPIO_CONFIG_t LED_pin_config;

extern "C" {
void SendByte(uint8_t data);
void Write_Slave(XMC_USIC_CH_t* channel, uint16_t Txdata);
uint8_t Read_Slave(XMC_USIC_CH_t* channel);
// The SPI master at BSL_SPI_CLOCK_HZ; ERROR (nothing started) when the rate cannot be made.
XMC_USIC_CH_STATUS_t SPI_Master_Init(XMC_USIC_CH_t* channel);
}

#endif
