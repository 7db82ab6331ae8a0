// Stand-in for the gateway image: sets up the UART, the SPI master and the LED the way the
// relay does and echoes each UART byte through one SPI transfer. Used only while gateway/
// has no `ostrel` image, so that layouts and provisioning can be checked.
#include "xmc_gpio.h"
#include "xmc_spi.h"
#include "xmc_uart.h"

XMC_UART_CH_CONFIG_t uart_config = {19200u, 8u, 8u, 1u, 16u, XMC_USIC_CH_PARITY_MODE_NONE};
XMC_SPI_CH_CONFIG_t spi_config = {400000u, XMC_SPI_CH_BUS_MODE_MASTER, XMC_SPI_CH_SLAVE_SEL_INV_TO_MSLS,
                                  XMC_USIC_CH_PARITY_MODE_NONE};
XMC_GPIO_CONFIG_t LED_pin_config = {XMC_GPIO_MODE_OUTPUT_PUSH_PULL, XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
                                    XMC_GPIO_OUTPUT_LEVEL_HIGH};
uint16_t TxData;

int main() {
  XMC_UART_CH_Init(USIC0_CH1, &uart_config);
  XMC_UART_CH_SetInputSource(USIC0_CH1, XMC_UART_CH_INPUT_RXD, 0);
  XMC_USIC_CH_RXFIFO_Configure(USIC0_CH1, 32, XMC_USIC_CH_FIFO_SIZE_32WORDS, 31);
  XMC_USIC_CH_TXFIFO_Configure(USIC0_CH1, 0, XMC_USIC_CH_FIFO_SIZE_32WORDS, 0);
  XMC_UART_CH_Start(USIC0_CH1);
  XMC_SPI_CH_Init(USIC0_CH0, &spi_config);
  XMC_SPI_CH_SetWordLength(USIC0_CH0, 8);
  XMC_SPI_CH_SetFrameLength(USIC0_CH0, 8);
  XMC_SPI_CH_SetBitOrderMsbFirst(USIC0_CH0);
  XMC_SPI_CH_EnableSlaveSelect(USIC0_CH0, XMC_SPI_CH_SLAVE_SELECT_0);
  XMC_SPI_CH_SetInputSource(USIC0_CH0, XMC_SPI_CH_INPUT_DIN0, 3);
  XMC_SPI_CH_Start(USIC0_CH0);
  XMC_GPIO_Init(PORT0, 0, &LED_pin_config);
  for (;;) {
    while (XMC_USIC_CH_RXFIFO_IsEmpty(USIC0_CH1)) {
    }
    TxData = static_cast<uint16_t>(XMC_USIC_CH_RXFIFO_GetData(USIC0_CH1) & 0xFFu);
    XMC_SPI_CH_Transmit(USIC0_CH0, TxData, XMC_SPI_CH_MODE_STANDARD);
    while ((XMC_SPI_CH_GetStatusFlag(USIC0_CH0) & XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION) == 0u) {
    }
    XMC_SPI_CH_ClearStatusFlag(USIC0_CH0, XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION);
    XMC_UART_CH_Transmit(USIC0_CH1, XMC_SPI_CH_GetReceivedData(USIC0_CH0));
    XMC_GPIO_ToggleOutput(PORT0, 0);
  }
}
