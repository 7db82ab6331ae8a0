// SCU operations: protection, peripheral clock gates, clock frequencies.
#ifndef XMC1300_XMC_SCU_H
#define XMC1300_XMC_SCU_H

#include "XMC1300.h"

static inline void XMC_SCU_UnlockProtectedBits() { SCU_GENERAL->PASSWD = SCU_PASSWD_UNLOCK; }
static inline void XMC_SCU_LockProtectedBits() { SCU_GENERAL->PASSWD = SCU_PASSWD_LOCK; }

extern "C" {
// Opens the clock gate of one peripheral (XMC_SCU_PERIPHERAL_CLOCK_*), under the password.
void XMC_SCU_CLOCK_UngatePeripheralClock(uint32_t peripheral);
// Peripheral clock (MCLK) in Hz: SystemCoreClock.
uint32_t XMC_SCU_CLOCK_GetPeripheralClockFrequency(void);
// Fast peripheral clock PCLK in Hz: SystemCoreClock, doubled when CLKCR.PCLKSEL is set.
uint32_t XMC_SCU_CLOCK_GetFastPeripheralClockFrequency(void);
}

#endif
