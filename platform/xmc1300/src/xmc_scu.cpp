#include "xmc_scu.h"

void XMC_SCU_CLOCK_UngatePeripheralClock(uint32_t peripheral) {
  XMC_SCU_UnlockProtectedBits();
  SCU_CLK->CGATCLR0 = peripheral;
  // The gate change is applied like a clock change; wait until it has been.
  while ((SCU_CLK->CLKCR & SCU_CLKCR_VDDC2LOW) != 0u) {
  }
  XMC_SCU_LockProtectedBits();
}

uint32_t XMC_SCU_CLOCK_GetPeripheralClockFrequency(void) { return SystemCoreClock; }

uint32_t XMC_SCU_CLOCK_GetFastPeripheralClockFrequency(void) {
  return (SCU_CLK->CLKCR & SCU_CLKCR_PCLKSEL) != 0u ? SystemCoreClock * 2u : SystemCoreClock;
}
