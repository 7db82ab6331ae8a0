// Ostrel: relays the PC's UART bytes to the target over SPI (master) and
// passes back the target's block replies.
#ifndef OSTREL_MAIN_H
#define OSTREL_MAIN_H

#include <stdint.h>

#include <xmc_gpio.h>
#include <xmc_spi.h>

// Waits after a pending reply, sized from the target's flash timing.
//  - After 0xBB the target checks the second frame, copies half a page and
//    programs one 256-byte page: 16 blocks x 102 us typ / ~150 us max, i.e.
//    1.6 ms typ, 2.4 ms worst, plus well under 0.1 ms of checks and copy.
//    2 x worst case -> 5 ms.
//  - After 0xCC the target erases a whole 16 KB partition page by page:
//    64 page erases x ~7 ms typ / ~7.6 ms max = 450..490 ms, plus ~1 ms of
//    emptiness tests. 2 x worst case -> 1000 ms.
// Figures: XMC1300 data sheet flash parameters (page erase, block write), as
// collected in the project's chip notes; unconfirmed on silicon, hence the
// margin. A timed delay on SysTick keeps them independent of code generation
// and flash wait states.
#define OSTREL_PROGRAM_WAIT_MS 5u
#define OSTREL_ERASE_WAIT_MS 1000u

// Gap between the two transfers of a byte: the target takes the first word
// and must place its reply before the second word starts. Its longest path
// (header checks and the select decision after byte 15) is well under 10 us
// at 32 MHz; the gap costs 20 us of each 521 us UART character.
#define OSTREL_REPLY_GAP_US 20u

extern uint16_t TxData;
extern uint8_t RxData;

extern XMC_SPI_CH_CONFIG_t spi_config;
extern XMC_GPIO_CONFIG_t tx_pin_config;
extern XMC_GPIO_CONFIG_t dx_pin_config;
extern XMC_GPIO_CONFIG_t selo_pin_config;
extern XMC_GPIO_CONFIG_t clk_pin_config;
extern XMC_GPIO_CONFIG_t pot_pin_config;
extern XMC_GPIO_CONFIG_t LED_pin_config;

extern "C" {
void SendByte(uint8_t data);
void Write_Slave(XMC_USIC_CH_t* channel, uint16_t Txdata);
uint8_t Read_Slave(XMC_USIC_CH_t* channel);
void SPI_Master_Init(XMC_USIC_CH_t* channel);
}

#endif
