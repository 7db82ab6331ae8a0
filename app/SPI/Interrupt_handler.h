// Hand-off to the flasher: the SPI receive interrupt and the jump into SRAM.
#ifndef LUMIQO_INTERRUPT_HANDLER_H
#define LUMIQO_INTERRUPT_HANDLER_H

#include <stdint.h>

extern uint8_t* RamAddr;
extern uint8_t* FlasAddrSys;
extern uint8_t RxData;

extern "C" {
void USIC0_0_IRQHandler(void);
void RunRAM(void);
}

#endif
