// SPI slave set-up: data in P1.0 (DX0 source 2), clock P0.8 (DX1 source 1),
// select P0.9 (DX2 source 1, active low), data out P1.1. Both receive events
// go to service request 0, which is interrupt 9.
#include "SPI.h"

#include <XMC1300.h>

XMC_SPI_CH_CONFIG_t spi_config = {
    .baudrate = 0,
    .bus_mode = XMC_SPI_CH_BUS_MODE_SLAVE,
    .selo_inversion = XMC_SPI_CH_SLAVE_SEL_SAME_AS_MSLS,
    .parity_mode = XMC_USIC_CH_PARITY_MODE_NONE,
};

XMC_GPIO_CONFIG_t tx_pin_config = {
    .mode = XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT6,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0),
};
XMC_GPIO_CONFIG_t dx_pin_config = {
    .mode = XMC_GPIO_MODE_INPUT_TRISTATE,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0),
};
XMC_GPIO_CONFIG_t LED_pin_config = {
    .mode = XMC_GPIO_MODE_OUTPUT_PUSH_PULL,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = XMC_GPIO_OUTPUT_LEVEL_HIGH,
};

extern "C" void SPI_Slaver_Init(XMC_USIC_CH_t* channel) {
  // A slave takes the master's clock: no rate to refuse, but a refusal would
  // leave the link unusable, so interrupt 9 (the way into the flasher) stays off.
  if (XMC_SPI_CH_Init(channel, &spi_config) != XMC_USIC_CH_STATUS_OK) return;
  XMC_SPI_CH_SetWordLength(channel, 8);
  XMC_SPI_CH_SetFrameLength(channel, 8);
  XMC_SPI_CH_SetBitOrderMsbFirst(channel);
  XMC_SPI_CH_SetInputSource(channel, XMC_SPI_CH_INPUT_DIN0, 2);
  XMC_SPI_CH_SetInputSource(channel, XMC_SPI_CH_INPUT_SLAVE_SCLKIN, 1);
  XMC_SPI_CH_SetInputSource(channel, XMC_SPI_CH_INPUT_SLAVE_SELIN, 1);
  XMC_SPI_CH_EnableInputInversion(channel, XMC_SPI_CH_INPUT_SLAVE_SELIN);
  XMC_SPI_CH_EnableEvent(channel, XMC_SPI_CH_EVENT_ALTERNATIVE_RECEIVE);
  XMC_SPI_CH_EnableEvent(channel, XMC_SPI_CH_EVENT_STANDARD_RECEIVE);
  XMC_SPI_CH_Start(channel);
  XMC_GPIO_Init(XMC_GPIO_PORT1, 1, &tx_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT1, 0, &dx_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT0, 8, &dx_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT0, 9, &dx_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT0, 0, &LED_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT0, 1, &LED_pin_config);
  NVIC_SetPriority(USIC0_0_IRQn, 3);
  NVIC_EnableIRQ(USIC0_0_IRQn);
}
