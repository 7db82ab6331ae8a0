// Clock unit of the gateway and application images.
#ifndef XMC1300_SYSTEM_H
#define XMC1300_SYSTEM_H

#include <stdint.h>

// CLKCR for MCLK = 32 MHz (IDIV 1, FDIV 0), PCLK = 2 x MCLK, counter adjustment 0x3FF.
#define SYSTEM_CLKCR_32MHZ 0x3FF10100u

extern "C" {
// Core (MCLK) frequency in Hz. Lives in the last SRAM word (section .no_init): neither
// copied nor cleared by the reset routine, so the flasher inherits the application's value.
extern uint32_t SystemCoreClock;

void SystemInit(void);            // SystemCoreSetup, then SystemCoreClockSetup
void SystemCoreSetup(void);       // flash controller settings
void SystemCoreClockSetup(void);  // MCLK 32 MHz, PCLK 64 MHz, then SystemCoreClockUpdate
void SystemCoreClockUpdate(void); // SystemCoreClock from CLKCR
}

#endif
