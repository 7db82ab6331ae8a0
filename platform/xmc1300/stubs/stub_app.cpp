// Stand-in for the application image: SPI slave with its receive interrupt, a 1 ms SysTick
// that toggles an LED, and the flasher hand-off on ']'. Used only while app/ has no image.
#include "xmc_gpio.h"
#include "xmc_spi.h"

// Rate 0 is never used: XMC_SPI_CH_Init sets a baud rate only for a master.
XMC_SPI_CH_CONFIG_t spi_config = {0u, XMC_SPI_CH_BUS_MODE_SLAVE, XMC_SPI_CH_SLAVE_SEL_SAME_AS_MSLS,
                                  XMC_USIC_CH_PARITY_MODE_NONE};
XMC_GPIO_CONFIG_t LED_pin_config = {XMC_GPIO_MODE_OUTPUT_PUSH_PULL, XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
                                    XMC_GPIO_OUTPUT_LEVEL_HIGH};
uint32_t ticks;

// Runs every 1 ms, so 250 ticks toggle the LED every 250 ms, a full blink every 500 ms.
extern "C" void SysTick_Handler(void) {
  if (++ticks >= 250u) {
    ticks = 0u;
    XMC_GPIO_ToggleOutput(PORT0, 0);
  }
}

extern "C" void USIC0_0_IRQHandler(void) {
  XMC_SPI_CH_DisableEvent(USIC0_CH0, XMC_SPI_CH_EVENT_ALTERNATIVE_RECEIVE | XMC_SPI_CH_EVENT_STANDARD_RECEIVE);
  SysTick->CTRL &= ~(SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk);
  NVIC_DisableIRQ(USIC0_0_IRQn);
  XMC_SPI_CH_ClearStatusFlag(USIC0_CH0, XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION |
                                            XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION);
  if ((XMC_SPI_CH_GetReceivedData(USIC0_CH0) & 0xFFu) != 0x5Du) return;
  const uint32_t* src = reinterpret_cast<const uint32_t*>(XMC_FLASHER_STORE_ADDR);
  uint32_t* dst = reinterpret_cast<uint32_t*>(XMC_FLASHER_RUN_ADDR);
  // Copies whole words, so a store size that is not a multiple of 4 would lose its last bytes.
  for (uint32_t i = 0; i < XMC_FLASHER_STORE_SIZE / 4u; ++i) dst[i] = src[i];
  // Bit 0 selects Thumb state, which a Cortex-M0 needs on every indirect branch. The flasher stub
  // sets up no SPI itself and polls the channel as main left it.
  reinterpret_cast<void (*)(void)>(XMC_FLASHER_RUN_ADDR | 1u)();
}

int main() {
  // Must precede SysTick_Config: SystemCoreClock is in .no_init and is derived here from CLKCR. 32
  // MHz / 1000 gives 32000 cycles, a reload of 31999.
  SystemCoreClockUpdate();
  XMC_SPI_CH_Init(USIC0_CH0, &spi_config);
  XMC_SPI_CH_SetWordLength(USIC0_CH0, 8);
  // Replaces the unlimited frame left by XMC_SPI_CH_Init, making each byte its own frame.
  XMC_SPI_CH_SetFrameLength(USIC0_CH0, 8);
  XMC_SPI_CH_SetBitOrderMsbFirst(USIC0_CH0);
  XMC_SPI_CH_SetInputSource(USIC0_CH0, XMC_SPI_CH_INPUT_DIN0, 2);
  XMC_SPI_CH_SetInputSource(USIC0_CH0, XMC_SPI_CH_INPUT_SLAVE_SCLKIN, 1);
  XMC_SPI_CH_SetInputSource(USIC0_CH0, XMC_SPI_CH_INPUT_SLAVE_SELIN, 1);
  XMC_SPI_CH_EnableInputInversion(USIC0_CH0, XMC_SPI_CH_INPUT_SLAVE_SELIN);
  XMC_SPI_CH_EnableEvent(USIC0_CH0, XMC_SPI_CH_EVENT_ALTERNATIVE_RECEIVE);
  XMC_SPI_CH_EnableEvent(USIC0_CH0, XMC_SPI_CH_EVENT_STANDARD_RECEIVE);
  XMC_SPI_CH_Start(USIC0_CH0);
  XMC_GPIO_Init(PORT0, 0, &LED_pin_config);
  NVIC_SetPriority(USIC0_0_IRQn, 3);
  NVIC_EnableIRQ(USIC0_0_IRQn);
  (void)SysTick_Config(SystemCoreClock / 1000u);
  for (;;) __WFI();
}
