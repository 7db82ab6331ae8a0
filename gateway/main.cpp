// Ostrel main: start-up, start byte and the UART-to-SPI relay loop.
//
// The gateway polls everything and enables no interrupt. Every UART byte is
// sent to the target twice (the target takes it in the first transfer and
// answers in the second); the per-byte answer 0xAA is dropped, a pending
// answer (0xBB, 0xCC) is followed by a fixed wait and a third transfer whose
// answer is forwarded, every other answer is forwarded and toggles the LED.
#include "main.h"

#include <XMC1300.h>
#include <bsl_protocol.h>
#include <system_XMC1300.h>

#include "ASC.h"

uint16_t TxData;
uint8_t RxData;

XMC_SPI_CH_CONFIG_t spi_config = {
    .baudrate = 400000,
    .bus_mode = XMC_SPI_CH_BUS_MODE_MASTER,
    .selo_inversion = XMC_SPI_CH_SLAVE_SEL_INV_TO_MSLS,
    .parity_mode = XMC_USIC_CH_PARITY_MODE_NONE,
};

XMC_GPIO_CONFIG_t tx_pin_config = {
    .mode = XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT7,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0),
};
XMC_GPIO_CONFIG_t dx_pin_config;  // all zero: tristate input, no pull device
XMC_GPIO_CONFIG_t selo_pin_config = {
    .mode = XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT6,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0),
};
XMC_GPIO_CONFIG_t clk_pin_config = {
    .mode = XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT6,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0),
};
XMC_GPIO_CONFIG_t pot_pin_config;  // all zero: plain input, never read
XMC_GPIO_CONFIG_t LED_pin_config = {
    .mode = XMC_GPIO_MODE_OUTPUT_PUSH_PULL,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = XMC_GPIO_OUTPUT_LEVEL_HIGH,
};

// SysTick as a polled timer (no interrupt): counts core clock ticks.

// Ticks per millisecond and per microsecond, fixed after the clock set-up.
static uint32_t ticksPerMs;
static uint32_t ticksPerUs;

// Waits `periods` times `ticks` core clock ticks (ticks 1..2^24) on SysTick.
// Writing VAL clears the count and COUNTFLAG, so the first period is whole.
static void WaitTicks(uint32_t ticks, uint32_t periods) {
  SysTick->CTRL = 0;
  SysTick->LOAD = ticks - 1u;
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  while (periods-- != 0u) {
    while ((SysTick->CTRL & SysTick_CTRL_COUNTFLAG_Msk) == 0u) {
    }
  }
  SysTick->CTRL = 0;
}

static void WaitMs(uint32_t ms) { WaitTicks(ticksPerMs, ms); }
static void WaitUs(uint32_t us) { WaitTicks(ticksPerUs * us, 1); }

extern "C" void SendByte(uint8_t data) {
  while ((USIC0_CH1->TRBSR & USIC_TRBSR_TEMPTY) == 0u) {
  }
  USIC0_CH1->IN[0] = static_cast<uint32_t>(data);
}

extern "C" void Write_Slave(XMC_USIC_CH_t* channel, uint16_t Txdata) {
  XMC_SPI_CH_Transmit(channel, Txdata, XMC_SPI_CH_MODE_STANDARD);
}

extern "C" uint8_t Read_Slave(XMC_USIC_CH_t* channel) {
  while ((XMC_SPI_CH_GetStatusFlag(channel) &
          (XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION |
           XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION)) == 0u) {
  }
  XMC_SPI_CH_ClearStatusFlag(channel, XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION);
  XMC_SPI_CH_ClearStatusFlag(channel, XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION);
  return static_cast<uint8_t>(XMC_SPI_CH_GetReceivedData(channel));
}

extern "C" void SPI_Master_Init(XMC_USIC_CH_t* channel) {
  XMC_SPI_CH_Init(channel, &spi_config);
  XMC_SPI_CH_SetWordLength(channel, 8);
  XMC_SPI_CH_SetFrameLength(channel, 8);
  XMC_SPI_CH_SetBitOrderMsbFirst(channel);
  XMC_SPI_CH_EnableSlaveSelect(channel, XMC_SPI_CH_SLAVE_SELECT_0);
  XMC_SPI_CH_SetInputSource(channel, XMC_SPI_CH_INPUT_DIN0, 3);
  XMC_SPI_CH_Start(channel);
  XMC_GPIO_Init(XMC_GPIO_PORT1, 0, &tx_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT1, 1, &dx_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT0, 9, &selo_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT0, 8, &clk_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT2, 5, &pot_pin_config);
  XMC_GPIO_Init(XMC_GPIO_PORT0, 0, &LED_pin_config);
}

// Waits for the next UART byte and takes it out of the receive queue.
static uint16_t ReadUartByte(void) {
  while ((USIC0_CH1->TRBSR & USIC_TRBSR_REMPTY) != 0u) {
  }
  return static_cast<uint16_t>(static_cast<uint8_t>(USIC0_CH1->OUTR));
}

static void Transfer(void) {
  Write_Slave(USIC0_CH0, TxData);
  RxData = Read_Slave(USIC0_CH0);
}

int main(void) {
  SystemCoreClockUpdate();
  ASC_Init();
  SPI_Master_Init(USIC0_CH0);
  ticksPerMs = SystemCoreClock / 1000u;
  ticksPerUs = SystemCoreClock / 1000000u;

  TxData = ReadUartByte();
  if (TxData == BSL_START_BYTE) {
    SendByte(BSL_START_BYTE);  // the echo is queued before the target is clocked
    Transfer();                // the target's answer to it is not forwarded
  } else {
    SendByte(BSL_ERR_MODE);
  }

  for (;;) {
    TxData = ReadUartByte();
    Transfer();  // the target takes the byte; its output here means nothing
    WaitUs(OSTREL_REPLY_GAP_US);
    Transfer();  // clocks out the target's answer to the byte
    if (RxData == BSL_BYTE_OK) {
      continue;
    }
    if (RxData == BSL_ERASE_PENDING || RxData == BSL_PROGRAM_PENDING) {
      WaitMs(RxData == BSL_ERASE_PENDING ? OSTREL_ERASE_WAIT_MS : OSTREL_PROGRAM_WAIT_MS);
      Transfer();  // fetches the final answer, forwarded whatever it is
      SendByte(RxData);
      continue;
    }
    SendByte(RxData);
    XMC_GPIO_ToggleOutput(XMC_GPIO_PORT0, 0);
  }
}
