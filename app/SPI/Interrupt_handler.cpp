// SPI receive interrupt (interrupt 9). On the start byte it stops the
// application, copies the flasher image store into SRAM and calls it; the
// flasher then runs inside this handler and never returns. Any other entry
// resumes the application exactly where it was.
#include "Interrupt_handler.h"

#include <XMC1300.h>
#include <bsl_protocol.h>
#include <xmc_spi.h>

static constexpr uint32_t kFlasherStore = XMC_FLASHER_STORE_ADDR;
static constexpr uint32_t kFlasherRam = XMC_FLASHER_RUN_ADDR;
static constexpr uint32_t kFlasherSize = XMC_FLASHER_STORE_SIZE;
static constexpr uint32_t kFlasherEntry = kFlasherRam | 1u;  // Thumb state

static constexpr uint32_t kReceiveFlags =
    XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION | XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION;
static constexpr uint32_t kSysTickRunning = SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk;

uint8_t* RamAddr = reinterpret_cast<uint8_t*>(kFlasherRam);
uint8_t* FlasAddrSys = reinterpret_cast<uint8_t*>(kFlasherStore);
uint8_t RxData;

extern "C" void RunRAM(void) {
  reinterpret_cast<void (*)(void)>(kFlasherEntry)();
}

extern "C" void USIC0_0_IRQHandler(void) {
  XMC_SPI_CH_DisableEvent(USIC0_CH0, XMC_SPI_CH_EVENT_ALTERNATIVE_RECEIVE);
  XMC_SPI_CH_DisableEvent(USIC0_CH0, XMC_SPI_CH_EVENT_STANDARD_RECEIVE);
  // Remember what was running, so an entry that is not a start request can
  // resume the light where it stood (before main starts SysTick this is 0).
  const uint32_t sysTickWas = SysTick->CTRL & kSysTickRunning;
  SysTick->CTRL &= ~kSysTickRunning;
  NVIC_DisableIRQ(USIC0_0_IRQn);

  if ((XMC_SPI_CH_GetStatusFlag(USIC0_CH0) & kReceiveFlags) != 0u) {
    XMC_SPI_CH_ClearStatusFlag(USIC0_CH0, XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION);
    XMC_SPI_CH_ClearStatusFlag(USIC0_CH0, XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION);
    RxData = static_cast<uint8_t>(XMC_SPI_CH_GetReceivedData(USIC0_CH0));
    if (RxData == BSL_START_BYTE) {
      // Answered at once, before the copy: a gateway that was not reset
      // relays ']' as a transfer pair and fetches this with the second
      // transfer, so the host's handshake works through it. The flasher
      // drops that transfer's word when it starts.
      XMC_SPI_CH_Transmit(USIC0_CH0, BSL_START_BYTE, XMC_SPI_CH_MODE_STANDARD);
      uint8_t* to = RamAddr;
      const uint8_t* from = FlasAddrSys;
      for (uint32_t n = 0; n < kFlasherSize; ++n) {
        *to++ = *from++;
        // Keeps this a byte loop: the compiler must not replace it with a
        // library call.
        __asm volatile("" ::: "memory");
      }
      RamAddr = to;
      FlasAddrSys = const_cast<uint8_t*>(from);
      RunRAM();
    }
  }

  // Not a start request (a stray word, or no word at all): without this the
  // application would stay deaf and dark until a reset and could take no
  // update. Re-arm the listener and let SysTick count on from where it stood.
  XMC_SPI_CH_EnableEvent(USIC0_CH0, XMC_SPI_CH_EVENT_ALTERNATIVE_RECEIVE);
  XMC_SPI_CH_EnableEvent(USIC0_CH0, XMC_SPI_CH_EVENT_STANDARD_RECEIVE);
  // A word that arrived while the events were off raised no request: judge it
  // on the next entry rather than miss it (it may be the start byte).
  if ((XMC_SPI_CH_GetStatusFlag(USIC0_CH0) & kReceiveFlags) != 0u) {
    NVIC->ISPR[0] = 1u << USIC0_0_IRQn;
  }
  NVIC_EnableIRQ(USIC0_0_IRQn);
  SysTick->CTRL |= sysTickWas;
}
