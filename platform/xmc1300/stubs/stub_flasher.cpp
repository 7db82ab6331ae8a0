// Stand-in for the flasher image: answers every SPI byte with 0xAA and resets on a byte 0x02.
// Used only while flasher/ has no image.
#include "xmc_spi.h"

uint32_t received;
uint16_t reply = 0xAAu;

int main() {
  for (;;) {
    while ((XMC_SPI_CH_GetStatusFlag(USIC0_CH0) & (XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION |
                                                   XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION)) == 0u) {
    }
    XMC_SPI_CH_ClearStatusFlag(USIC0_CH0, XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION);
    XMC_SPI_CH_ClearStatusFlag(USIC0_CH0, XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION);
    const uint8_t b = static_cast<uint8_t>(XMC_SPI_CH_GetReceivedData(USIC0_CH0));
    ++received;
    if (b == 0x02u) NVIC_SystemReset();
    XMC_SPI_CH_Transmit(USIC0_CH0, reply, XMC_SPI_CH_MODE_STANDARD);
  }
}
