// The firmware's core-register header (platform/) and the core's own SCS
// names were written independently; where both name an address or a field
// they must agree, or firmware and twin disagree about the same register.
#include <gtest/gtest.h>

#include <cstddef>

#include "twin/core/scs_regs.h"

#include "XMC1300.h"  // __NVIC_PRIO_BITS and the register blocks of regs/core_m0.h

namespace scs = twin::core::scs;

TEST(ScsRegisterMap, PlatformHeaderAgreesWithTheCore) {
  struct Case { const char* name; uint32_t platform, core; };
#define AT(base, type, field) uint32_t((base) + offsetof(type, field))
  const Case cases[] = {
      // addresses
      {"SysTick CTRL", AT(XMC_SYSTICK_BASE, SysTick_Type, CTRL), scs::kSysTickCsr},
      {"SysTick LOAD", AT(XMC_SYSTICK_BASE, SysTick_Type, LOAD), scs::kSysTickRvr},
      {"SysTick VAL", AT(XMC_SYSTICK_BASE, SysTick_Type, VAL), scs::kSysTickCvr},
      {"SysTick CALIB", AT(XMC_SYSTICK_BASE, SysTick_Type, CALIB), scs::kSysTickCalib},
      {"NVIC ISER", AT(XMC_NVIC_BASE, NVIC_Type, ISER), scs::kNvicIser},
      {"NVIC ICER", AT(XMC_NVIC_BASE, NVIC_Type, ICER), scs::kNvicIcer},
      {"NVIC ISPR", AT(XMC_NVIC_BASE, NVIC_Type, ISPR), scs::kNvicIspr},
      {"NVIC ICPR", AT(XMC_NVIC_BASE, NVIC_Type, ICPR), scs::kNvicIcpr},
      {"NVIC IP", AT(XMC_NVIC_BASE, NVIC_Type, IP), scs::kNvicIpr},
      {"NVIC IP size", uint32_t(sizeof(NVIC_Type::IP)), scs::kNvicIprSize},
      {"SCB CPUID", AT(XMC_SCB_BASE, SCB_Type, CPUID), scs::kCpuid},
      {"SCB ICSR", AT(XMC_SCB_BASE, SCB_Type, ICSR), scs::kIcsr},
      {"SCB AIRCR", AT(XMC_SCB_BASE, SCB_Type, AIRCR), scs::kAircr},
      {"SCB SCR", AT(XMC_SCB_BASE, SCB_Type, SCR), scs::kScr},
      {"SCB CCR", AT(XMC_SCB_BASE, SCB_Type, CCR), scs::kCcr},
      {"SCB SHPR2", AT(XMC_SCB_BASE, SCB_Type, SHP[0]), scs::kShpr2},
      {"SCB SHPR3", AT(XMC_SCB_BASE, SCB_Type, SHP[1]), scs::kShpr3},
      // fields
      {"CTRL ENABLE", SysTick_CTRL_ENABLE_Msk, scs::kCsrEnable},
      {"CTRL TICKINT", SysTick_CTRL_TICKINT_Msk, scs::kCsrTickInt},
      {"CTRL CLKSOURCE", SysTick_CTRL_CLKSOURCE_Msk, scs::kCsrClkSource},
      {"CTRL COUNTFLAG", SysTick_CTRL_COUNTFLAG_Msk, scs::kCsrCountFlag},
      {"LOAD RELOAD", SysTick_LOAD_RELOAD_Msk, scs::kRvrReload},
      {"AIRCR VECTKEY", SCB_AIRCR_VECTKEY, scs::kAircrVectKey << scs::kAircrVectKeyShift},
      {"AIRCR SYSRESETREQ", SCB_AIRCR_SYSRESETREQ, scs::kAircrSysResetReq},
      {"priority bits", __NVIC_PRIO_BITS, scs::kPrioBits},
  };
#undef AT
  for (const Case& c : cases) EXPECT_EQ(c.platform, c.core) << c.name;
}

// The firmware's NVIC_SetPriority/SysTick_Config put a priority at
// `priority << (8 - __NVIC_PRIO_BITS)` of its byte; the core must read back
// the same level from every byte lane of IPR and of the system handlers'
// SHPR words.
TEST(ScsRegisterMap, PriorityBytesAsTheFirmwareWritesThem) {
  for (uint32_t level = 0; level < (1u << __NVIC_PRIO_BITS); ++level) {
    const uint32_t byte = (level << (8u - __NVIC_PRIO_BITS)) & 0xFFu;
    for (unsigned lane = 0; lane < 4; ++lane)
      EXPECT_EQ((byte << (8 * lane)) >> (8 * lane + scs::kPrioShift) & scs::kPrioMask, level) << "lane " << lane;
    // SysTick_IRQn = -1 and PendSV_IRQn = -2: SHPR3 bytes 3 and 2; SVCall_IRQn = -5: SHPR2 byte 3.
    EXPECT_EQ(byte << 24, level << scs::kShpr3SysTickShift);
    EXPECT_EQ(byte << 16, level << scs::kShpr3PendSvShift);
    EXPECT_EQ(byte << 24, level << scs::kShpr2SvcShift);
  }
}
