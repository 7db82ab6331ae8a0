// Ostrel main: start-up, start byte and the UART-to-SPI relay loop.
//
// The gateway polls everything and enables no interrupt. Every UART byte is
// sent to the target twice (the target takes it in the first transfer and
// answers in the second); the per-byte answer 0xAA is dropped, every other
// answer is forwarded and toggles the LED, except the pending answers (0xBB,
// 0xCC): then the final answer is fetched when it is ready (a flasher that
// marked the byte as pollable in the first transfer) or after a fixed wait
// (one that did not), and a target that never placed one is answered to the
// PC with BSL_ERR_TIMEOUT.
#include "main.h"

#include <XMC1300.h>
#include <bsl_protocol.h>
#include <system_XMC1300.h>

#include "ASC.h"

uint16_t TxData;
uint8_t RxData;

XMC_SPI_CH_CONFIG_t spi_config = {
    .baudrate = BSL_SPI_CLOCK_HZ,
    .bus_mode = XMC_SPI_CH_BUS_MODE_MASTER,
    .selo_inversion = XMC_SPI_CH_SLAVE_SEL_INV_TO_MSLS,
    .parity_mode = XMC_USIC_CH_PARITY_MODE_NONE,
};

XMC_GPIO_CONFIG_t tx_pin_config = {
    .mode = XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT7,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0),
};
// Pulled up so that a missing, unpowered or resetting target reads 0xFF (never
// a final reply) rather than whatever a floating line gives.
XMC_GPIO_CONFIG_t dx_pin_config = {
    .mode = XMC_GPIO_MODE_INPUT_PULL_UP,
    .input_hysteresis = XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
    .output_level = static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0),
};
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

// SysTick free-running over its whole 24-bit range (0.52 s at 32 MHz), summed
// into a 32-bit tick count (134 s): TimerTicks must be read at least once per
// period, which the poll loop does every poll.
static uint32_t timerLast;
static uint32_t timerTicks;

static void TimerStart(void) {
  SysTick->CTRL = 0;
  SysTick->LOAD = SysTick_LOAD_RELOAD_Msk;
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_CLKSOURCE_Msk;
  timerLast = SysTick->VAL;
  timerTicks = 0;
}

static uint32_t TimerTicks(void) {
  const uint32_t v = SysTick->VAL;
  timerTicks += (timerLast - v) & SysTick_LOAD_RELOAD_Msk;  // it counts down
  timerLast = v;
  return timerTicks;
}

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

extern "C" XMC_USIC_CH_STATUS_t SPI_Master_Init(XMC_USIC_CH_t* channel) {
  const XMC_USIC_CH_STATUS_t status = XMC_SPI_CH_Init(channel, &spi_config);
  if (status != XMC_USIC_CH_STATUS_OK) return status;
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
  return XMC_USIC_CH_STATUS_OK;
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

// Polls a pollable target for its final reply after a pending one. True with
// the reply in RxData, false when none came within boundMs. The poll word is
// 0xFF, which a pollable target drops at a block start.
static bool PollFinalReply(uint32_t boundMs) {
  const uint32_t interval = ticksPerUs * OSTREL_POLL_INTERVAL_US;
  const uint32_t bound = ticksPerMs * boundMs;
  TimerStart();
  uint32_t next = interval;
  TxData = BSL_POLL_BYTE;
  for (;;) {
    while (TimerTicks() < next) {
    }
    Transfer();
    if (RxData != BSL_POLL_BYTE) return true;
    if (TimerTicks() >= bound) return false;
    next += interval;
  }
}

int main(void) {
  SystemCoreClockUpdate();
  if (ASC_Init() != XMC_USIC_CH_STATUS_OK || SPI_Master_Init(USIC0_CH0) != XMC_USIC_CH_STATUS_OK) {
    // A line speed the divider cannot make: relaying at a wrong one would
    // garble every byte, so the gateway stays silent (the PC sees no echo
    // and names the rate) and sleeps; no interrupt is enabled to wake it.
    for (;;) {
      __WFI();
    }
  }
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
    Transfer();  // the target takes the byte; its output here only says "pollable" or not
    const bool pollable = RxData == BSL_POLL_MARKER;
    WaitUs(OSTREL_REPLY_GAP_US);
    Transfer();  // clocks out the target's answer to the byte
    if (RxData == BSL_BYTE_OK) {
      continue;
    }
    if (RxData == BSL_ERASE_PENDING || RxData == BSL_PROGRAM_PENDING) {
      const bool erase = RxData == BSL_ERASE_PENDING;
      if (pollable) {
        if (PollFinalReply(erase ? BSL_ERASE_BOUND_MS : BSL_PROGRAM_BOUND_MS)) {
          SendByte(RxData);
          XMC_GPIO_ToggleOutput(XMC_GPIO_PORT0, 0);
        } else {
          SendByte(BSL_ERR_TIMEOUT);
        }
        continue;
      }
      // A flasher without the marker: wait the flash out, fetch once. All
      // ones means it placed nothing (no final reply is 0xFF).
      WaitMs(erase ? OSTREL_ERASE_WAIT_MS : OSTREL_PROGRAM_WAIT_MS);
      TxData = BSL_POLL_BYTE;
      Transfer();
      SendByte(RxData == BSL_POLL_BYTE ? BSL_ERR_TIMEOUT : RxData);
      continue;
    }
    SendByte(RxData);
    XMC_GPIO_ToggleOutput(XMC_GPIO_PORT0, 0);
  }
}
