// Self-check image of the chip layer, linked like the gateway (0x10001000, so the boot ROM
// starts it directly) and run on the emulated chip by tests/firmware-layout. It checks what
// only running code can show: the start-up's data copy, zero fill and clock set-up, every
// veneer path the applications use, the MATH-unit division routines, and then sets up the
// UART, the SPI master and a few pins for the test to inspect from outside. Failures are
// printed through semihosting; the exit code is their number.
#include "xmc_gpio.h"
#include "xmc_spi.h"
#include "xmc_uart.h"

namespace {

int Semihost(uint32_t op, const void* arg) {
  register uint32_t r0 __asm("r0") = op;
  register const void* r1 __asm("r1") = arg;
  __asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
  return static_cast<int>(r0);
}

uint32_t failures;

void Check(bool ok, const char* what) {
  if (!ok) {
    ++failures;
    Semihost(0x04, what);  // SYS_WRITE0
    Semihost(0x04, "\n");
  }
}

}  // namespace

// Start-up: initialised and zero-initialised data (the test fills SRAM with junk first).
uint32_t InitWords[4] = {0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu, 0xCAFEF00Du};
uint8_t InitByte = 0x5Au;
uint32_t ZeroWords[24];

volatile uint32_t SvcCount, PendSvCount, TickCount, Usic0Count, Bccu0Count;

extern "C" void SVC_Handler(void) { ++SvcCount; }
extern "C" void PendSV_Handler(void) { ++PendSvCount; }
extern "C" void SysTick_Handler(void) { ++TickCount; }
extern "C" void USIC0_0_IRQHandler(void) { ++Usic0Count; }
extern "C" void BCCU0_0_IRQHandler(void) { ++Bccu0Count; }

struct UDivCase {
  uint32_t n, d, q, r;
};
struct SDivCase {
  int32_t n, d, q, r;
};
const UDivCase kUDiv[] = {
    {100u, 7u, 14u, 2u},          {0u, 5u, 0u, 0u},
    {0xFFFFFFFFu, 1u, 0xFFFFFFFFu, 0u}, {0xFFFFFFFFu, 0xFFFFFFFFu, 1u, 0u},
    {0x80000000u, 3u, 0x2AAAAAAAu, 2u}, {4096000000u, 256u, 16000000u, 0u},
    {5u, 0x80000001u, 0u, 5u},    {32000000u, 1000u, 32000u, 0u},
};
const SDivCase kSDiv[] = {
    {100, 7, 14, 2},   {-100, 7, -14, -2}, {100, -7, -14, 2}, {-100, -7, 14, -2},
    {INT32_MIN, 1, INT32_MIN, 0}, {INT32_MIN, -1, INT32_MIN, 0}, {INT32_MAX, -2, -1073741823, 1},
};

XMC_UART_CH_CONFIG_t uart_config = {19200u, 8u, 0u, 1u, 0u, XMC_USIC_CH_PARITY_MODE_NONE};
XMC_SPI_CH_CONFIG_t spi_config = {400000u, XMC_SPI_CH_BUS_MODE_MASTER, XMC_SPI_CH_SLAVE_SEL_INV_TO_MSLS,
                                  XMC_USIC_CH_PARITY_MODE_NONE};
XMC_GPIO_CONFIG_t led_config = {XMC_GPIO_MODE_OUTPUT_PUSH_PULL, XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
                                XMC_GPIO_OUTPUT_LEVEL_HIGH};
XMC_GPIO_CONFIG_t low_config = {XMC_GPIO_MODE_OUTPUT_PUSH_PULL, XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
                                XMC_GPIO_OUTPUT_LEVEL_LOW};
XMC_GPIO_CONFIG_t alt7_config = {XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT7, XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
                                 static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0)};
XMC_GPIO_CONFIG_t input_config = {XMC_GPIO_MODE_INPUT_PULL_UP, XMC_GPIO_INPUT_HYSTERESIS_STANDARD,
                                  static_cast<XMC_GPIO_OUTPUT_LEVEL_t>(0)};

int main() {
  // --- start-up ---
  Check(InitWords[0] == 0x12345678u && InitWords[3] == 0xCAFEF00Du && InitByte == 0x5Au, "initialised data not copied");
  bool zero = true;
  for (uint32_t w : ZeroWords) zero = zero && w == 0u;
  Check(zero, "zero-initialised data not cleared");
  Check(reinterpret_cast<uint32_t>(&SystemCoreClock) == XMC_NOINIT_ADDR, "SystemCoreClock not in the last SRAM word");
  Check(SystemCoreClock == 32000000u, "SystemCoreClock is not 32 MHz after SystemInit");
  SystemCoreClockUpdate();
  Check(SystemCoreClock == 32000000u, "SystemCoreClockUpdate does not give 32 MHz");

  // --- division (volatile operands: no constant folding) ---
  for (const UDivCase& c : kUDiv) {
    volatile uint32_t n = c.n, d = c.d;
    Check(n / d == c.q, "unsigned quotient");
    Check(n % d == c.r, "unsigned remainder");
  }
  for (const SDivCase& c : kSDiv) {
    volatile int32_t n = c.n, d = c.d;
    Check(n / d == c.q, "signed quotient");
    Check(n % d == c.r, "signed remainder");
  }

  // --- exceptions through the veneers ---
  __asm volatile("svc 0");
  Check(SvcCount == 1u, "SVC did not reach SVC_Handler");
  SCB->ICSR = 1u << 28;  // PENDSVSET
  __DSB();
  __ISB();
  Check(PendSvCount == 1u, "PendSV did not reach PendSV_Handler");
  NVIC_SetPriority(USIC0_0_IRQn, 3);
  Check(((NVIC->IP[2] >> 8) & 0xFFu) == 0xC0u, "priority 3 of interrupt 9 not in IP[2] byte 1");
  NVIC_SetPriority(SysTick_IRQn, 2);
  Check((SCB->SHP[1] >> 24) == 0x80u, "SysTick priority not in SHPR3 byte 3");
  NVIC_EnableIRQ(USIC0_0_IRQn);
  NVIC_EnableIRQ(BCCU0_0_IRQn);
  NVIC->ISPR[0] = (1u << USIC0_0_IRQn) | (1u << BCCU0_0_IRQn);
  __DSB();
  __ISB();
  Check(Usic0Count == 1u, "interrupt 9 did not reach USIC0_0_IRQHandler");
  Check(Bccu0Count == 1u, "interrupt 31 did not reach BCCU0_0_IRQHandler");
  NVIC_DisableIRQ(BCCU0_0_IRQn);
  NVIC->ISPR[0] = 1u << BCCU0_0_IRQn;
  __DSB();
  __ISB();
  Check(Bccu0Count == 1u, "a disabled interrupt was taken");
  NVIC_ClearPendingIRQ(BCCU0_0_IRQn);

  Check(SysTick_Config(0u) == 1u && SysTick_Config(0x1000001u) == 1u, "SysTick_Config accepted a bad count");
  Check(SysTick_Config(SystemCoreClock / 1000u) == 0u, "SysTick_Config refused 1 ms");
  Check(SysTick->LOAD == 31999u, "SysTick reload is not 31999");
  for (uint32_t spin = 0; TickCount < 3u && spin < 1000000u; ++spin) {
  }
  Check(TickCount >= 3u, "SysTick_Handler not reached three times");
  SysTick->CTRL = 0u;

  // --- peripherals, inspected by the test from outside ---
  Check(XMC_UART_CH_Init(USIC0_CH1, &uart_config) == XMC_USIC_CH_STATUS_OK, "19200 Bd refused");
  // A rate the divider cannot make is refused and leaves the one set before.
  const uint32_t fdr = USIC0_CH1->FDR, brg = USIC0_CH1->BRG;
  Check(XMC_USIC_CH_SetBaudrate(USIC0_CH1, 50u, 16u) == XMC_USIC_CH_STATUS_ERROR, "50 Bd (below 100) accepted");
  Check(XMC_USIC_CH_SetBaudrate(USIC0_CH1, 19200u, 33u) == XMC_USIC_CH_STATUS_ERROR, "oversampling 33 accepted");
  Check(XMC_USIC_CH_SetBaudrate(USIC0_CH1, 2000000u, 16u) == XMC_USIC_CH_STATUS_ERROR,
        "2 MBd x16 at 32 MHz accepted (the divider's most is 1023/1024 of it)");
  Check(USIC0_CH1->FDR == fdr && USIC0_CH1->BRG == brg, "a refused rate changed FDR or BRG");
  XMC_UART_CH_SetInputSource(USIC0_CH1, XMC_UART_CH_INPUT_RXD, 0);
  XMC_USIC_CH_RXFIFO_Configure(USIC0_CH1, 32, XMC_USIC_CH_FIFO_SIZE_32WORDS, 31);
  XMC_USIC_CH_TXFIFO_Configure(USIC0_CH1, 0, XMC_USIC_CH_FIFO_SIZE_32WORDS, 0);
  XMC_UART_CH_Start(USIC0_CH1);
  Check(XMC_SPI_CH_Init(USIC0_CH0, &spi_config) == XMC_USIC_CH_STATUS_OK, "the SPI master's rate refused");
  XMC_SPI_CH_SetWordLength(USIC0_CH0, 8);
  XMC_SPI_CH_SetFrameLength(USIC0_CH0, 8);
  XMC_SPI_CH_SetBitOrderMsbFirst(USIC0_CH0);
  XMC_SPI_CH_EnableSlaveSelect(USIC0_CH0, XMC_SPI_CH_SLAVE_SELECT_0);
  XMC_SPI_CH_Start(USIC0_CH0);
  Check(XMC_USIC_CH_RXFIFO_IsEmpty(USIC0_CH1), "receive FIFO not empty after set-up");
  XMC_GPIO_Init(PORT0, 0, &led_config);
  XMC_GPIO_Init(PORT0, 1, &led_config);
  XMC_GPIO_ToggleOutput(PORT0, 1);
  XMC_GPIO_Init(PORT0, 6, &low_config);
  XMC_GPIO_Init(PORT1, 2, &alt7_config);
  XMC_GPIO_Init(PORT2, 5, &input_config);
  Check(XMC_GPIO_GetInput(PORT2, 5) == 1u, "P2.5 with pull-up does not read 1 (digital input not enabled?)");

  const uint32_t block[2] = {0x20026u, failures};  // ADP_Stopped_ApplicationExit, status
  Semihost(0x20, block);                           // SYS_EXIT_EXTENDED
  for (;;) {
  }
}
