#include "system_XMC1300.h"

#include "XMC1300.h"

// Set by SystemCoreClockUpdate; the linker places it in the last SRAM word.
__attribute__((section(".no_init"))) uint32_t SystemCoreClock;

static constexpr uint32_t kDcoHalfHz = 4096000000u;  // 256 x 16 MHz: MCLK x (256 IDIV + FDIV)

void SystemCoreSetup(void) {
  // Flash controller settings the device's start-up code applies before the clock change.
  NVM->NVMCONF = static_cast<uint16_t>(NVM->NVMCONF | NVM_NVMCONF_SETUP_BIT);
  NVM->CONFIG1 = NVM->CONFIG1 | NVM_CONFIG1_SETUP_BIT;
}

void SystemCoreClockSetup(void) {
  SCU_GENERAL->PASSWD = SCU_PASSWD_UNLOCK;
  SCU_CLK->CLKCR = SYSTEM_CLKCR_32MHZ;
  while ((SCU_CLK->CLKCR & SCU_CLKCR_VDDC2LOW) != 0u) {
  }
  SCU_GENERAL->PASSWD = SCU_PASSWD_LOCK;
  SystemCoreClockUpdate();
}

void SystemCoreClockUpdate(void) {
  const uint32_t clkcr = SCU_CLK->CLKCR;
  const uint32_t idiv = (clkcr & SCU_CLKCR_IDIV_Msk) >> SCU_CLKCR_IDIV_Pos;
  const uint32_t fdiv = (clkcr & SCU_CLKCR_FDIV_Msk) >> SCU_CLKCR_FDIV_Pos;
  SystemCoreClock = idiv == 0u ? 32000000u : 2u * (kDcoHalfHz / ((idiv << 8) + fdiv));
}

void SystemInit(void) {
  SystemCoreSetup();
  SystemCoreClockSetup();
}
