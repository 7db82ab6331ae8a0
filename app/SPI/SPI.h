// The application's SPI slave channel towards the gateway.
#ifndef LUMIQO_SPI_H
#define LUMIQO_SPI_H

#include <xmc_gpio.h>
#include <xmc_spi.h>

extern XMC_SPI_CH_CONFIG_t spi_config;
extern XMC_GPIO_CONFIG_t tx_pin_config;
extern XMC_GPIO_CONFIG_t dx_pin_config;
extern XMC_GPIO_CONFIG_t LED_pin_config;

// Sets up the channel as SPI slave, routes its pins and arms interrupt 9 on
// received words. From its return on, a start byte is served.
extern "C" void SPI_Slaver_Init(XMC_USIC_CH_t* channel);

#endif
