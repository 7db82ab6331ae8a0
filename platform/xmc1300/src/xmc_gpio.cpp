#include "xmc_gpio.h"

void XMC_GPIO_Init(XMC_GPIO_PORT_t* port, uint8_t pin, const XMC_GPIO_CONFIG_t* config) {
  volatile uint32_t& iocr = port->IOCR[pin >> 2];
  // Input first, so that nothing is driven while hysteresis and level change.
  iocr &= ~PORT_IOCR_PC_Msk(pin);

  volatile uint32_t& phcr = port->PHCR[pin >> 3];
  phcr = (phcr & ~(1u << PORT_PHCR_PH_Pos(pin))) |
         ((static_cast<uint32_t>(config->input_hysteresis) & 1u) << PORT_PHCR_PH_Pos(pin));

  // Port 2 pins are analog inputs after reset: enable their digital input path.
  if (port == PORT2) port->PDISC &= ~(1u << pin);

  if (config->output_level != 0u) port->OMR = static_cast<uint32_t>(config->output_level) << pin;

  iocr = (iocr & ~PORT_IOCR_PC_Msk(pin)) | (static_cast<uint32_t>(config->mode & 0xF8u) << ((pin & 3u) * 8u));
}
