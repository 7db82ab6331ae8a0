// The firmware's register headers (platform/) and the chip model were
// written independently; where both name an address or a bit they must agree.
#include <gtest/gtest.h>

#include <cstddef>

#include "twin/xmc1300/chip.h"

#include "regs/comparator.h"
#include "regs/math.h"
#include "regs/nvm.h"
#include "regs/port.h"
#include "regs/scu.h"
#include "regs/usic.h"
#include "regs/vadc.h"

using namespace twin::xmc1300;

TEST(RegisterMap, PlatformHeadersAgreeWithTheModel) {
  using U = UsicChannel;
  struct Case { const char* name; uint32_t platform, model; };
#define AT(base, type, field) uint32_t((base) + offsetof(type, field))
  const Case cases[] = {
      {"SCU PASSWD", AT(XMC_SCU_GENERAL_BASE, SCU_GENERAL_TypeDef, PASSWD), Scu::kBase + Scu::kPasswd},
      {"SCU CLKCR", AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CLKCR), Scu::kBase + Scu::kClkcr},
      {"SCU CGATSTAT0", AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CGATSTAT0), Scu::kBase + Scu::kCgatstat0},
      {"SCU CGATSET0", AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CGATSET0), Scu::kBase + Scu::kCgatset0},
      {"SCU CGATCLR0", AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CGATCLR0), Scu::kBase + Scu::kCgatclr0},
      {"ORCCTRL", AT(XMC_COMPARATOR_BASE, COMPARATOR_TypeDef, ORCCTRL), Scu::kBase + Scu::kOrcctrl},
      {"MATH DVD", AT(XMC_MATH_BASE, MATH_TypeDef, DVD), MathUnit::kBase + MathUnit::kDvd},
      {"MATH DVS", AT(XMC_MATH_BASE, MATH_TypeDef, DVS), MathUnit::kBase + MathUnit::kDvs},
      {"MATH QUOT", AT(XMC_MATH_BASE, MATH_TypeDef, QUOT), MathUnit::kBase + MathUnit::kQuot},
      {"MATH RMD", AT(XMC_MATH_BASE, MATH_TypeDef, RMD), MathUnit::kBase + MathUnit::kRmd},
      {"MATH DIVST", AT(XMC_MATH_BASE, MATH_TypeDef, DIVST), MathUnit::kBase + MathUnit::kDivst},
      {"MATH DIVCON", AT(XMC_MATH_BASE, MATH_TypeDef, DIVCON), MathUnit::kBase + MathUnit::kDivcon},
      {"MATH GLBCON", AT(XMC_MATH_BASE, MATH_TypeDef, GLBCON), MathUnit::kBase + MathUnit::kGlbcon},
      {"NVMSTATUS", AT(XMC_NVM_BASE, NVM_TypeDef, NVMSTATUS), NvmCtrl::kBase + NvmCtrl::kStatus},
      {"NVMCONF", AT(XMC_NVM_BASE, NVM_TypeDef, NVMCONF), NvmCtrl::kBase + NvmCtrl::kConf},
      {"NVM CONFIG1", AT(XMC_NVM_BASE, NVM_TypeDef, CONFIG1), NvmCtrl::kBase + NvmCtrl::kConfig1},
      {"PORT1 OUT", AT(XMC_PORT1_BASE, PORT_TypeDef, OUT), Port::kBase0 + 0x100 + Port::kOut},
      {"PORT0 OMR", AT(XMC_PORT0_BASE, PORT_TypeDef, OMR), Port::kBase0 + Port::kOmr},
      {"PORT0 IOCR8", AT(XMC_PORT0_BASE, PORT_TypeDef, IOCR[2]), Port::kBase0 + Port::kIocr0 + 8},
      {"PORT0 IN", AT(XMC_PORT0_BASE, PORT_TypeDef, IN), Port::kBase0 + Port::kIn},
      {"PORT2 PDISC", AT(XMC_PORT2_BASE, PORT_TypeDef, PDISC), Port::kBase0 + 0x200 + Port::kPdisc},
      {"PORT0 PHCR0", AT(XMC_PORT0_BASE, PORT_TypeDef, PHCR[0]), Port::kBase0 + Port::kPhcr0},
      {"PORT0 PPS", AT(XMC_PORT0_BASE, PORT_TypeDef, PPS), Port::kBase0 + Port::kPps},
      {"VADC CLC", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, CLC), Vadc::kBase + Vadc::kClc},
      {"VADC GLOBCFG", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, GLOBCFG), Vadc::kBase + Vadc::kGlobcfg},
      {"VADC BRSSEL1", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSSEL[1]), Vadc::kBase + Vadc::kBrssel1},
      {"VADC BRSPND0", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSPND[0]), Vadc::kBase + Vadc::kBrspnd0},
      {"VADC BRSCTRL", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSCTRL), Vadc::kBase + Vadc::kBrsctrl},
      {"VADC BRSMR", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSMR), Vadc::kBase + Vadc::kBrsmr},
      {"VADC G1 ARBCFG", AT(XMC_VADC_G1_BASE, VADC_G_TypeDef, ARBCFG), Vadc::kBase + Vadc::kG1Arbcfg},
      {"VADC G1 ARBPR", AT(XMC_VADC_G1_BASE, VADC_G_TypeDef, ARBPR), Vadc::kBase + Vadc::kG1Arbpr},
      {"VADC G1 RES0", AT(XMC_VADC_G1_BASE, VADC_G_TypeDef, RES[0]), Vadc::kBase + Vadc::kG1Res0},
      {"USIC0 CH1 base", XMC_USIC0_CH1_BASE, UsicModule::kBase + 0x200},
  };
  for (const Case& c : cases) EXPECT_EQ(c.platform, c.model) << c.name;

  struct Off { const char* name; size_t platform; uint32_t model; };
  const Off usic[] = {
      {"CCFG", offsetof(USIC_CH_TypeDef, CCFG), U::kCcfg}, {"KSCFG", offsetof(USIC_CH_TypeDef, KSCFG), U::kKscfg},
      {"FDR", offsetof(USIC_CH_TypeDef, FDR), U::kFdr}, {"BRG", offsetof(USIC_CH_TypeDef, BRG), U::kBrg},
      {"INPR", offsetof(USIC_CH_TypeDef, INPR), U::kInpr}, {"DX0CR", offsetof(USIC_CH_TypeDef, DXCR), U::kDx0cr},
      {"SCTR", offsetof(USIC_CH_TypeDef, SCTR), U::kSctr}, {"TCSR", offsetof(USIC_CH_TypeDef, TCSR), U::kTcsr},
      {"PCR", offsetof(USIC_CH_TypeDef, PCR), U::kPcr}, {"CCR", offsetof(USIC_CH_TypeDef, CCR), U::kCcr},
      {"PSR", offsetof(USIC_CH_TypeDef, PSR), U::kPsr}, {"PSCR", offsetof(USIC_CH_TypeDef, PSCR), U::kPscr},
      {"RBUFSR", offsetof(USIC_CH_TypeDef, RBUFSR), U::kRbufsr}, {"RBUF", offsetof(USIC_CH_TypeDef, RBUF), U::kRbuf},
      {"RBUFD", offsetof(USIC_CH_TypeDef, RBUFD), U::kRbufd}, {"RBUF0", offsetof(USIC_CH_TypeDef, RBUF0), U::kRbuf0},
      {"RBUF01SR", offsetof(USIC_CH_TypeDef, RBUF01SR), U::kRbuf01sr},
      {"FMR", offsetof(USIC_CH_TypeDef, FMR), U::kFmr}, {"TBUF", offsetof(USIC_CH_TypeDef, TBUF), U::kTbuf},
      {"BYP", offsetof(USIC_CH_TypeDef, BYP), U::kByp}, {"TBCTR", offsetof(USIC_CH_TypeDef, TBCTR), U::kTbctr},
      {"RBCTR", offsetof(USIC_CH_TypeDef, RBCTR), U::kRbctr}, {"TRBPTR", offsetof(USIC_CH_TypeDef, TRBPTR), U::kTrbptr},
      {"TRBSR", offsetof(USIC_CH_TypeDef, TRBSR), U::kTrbsr}, {"TRBSCR", offsetof(USIC_CH_TypeDef, TRBSCR), U::kTrbscr},
      {"OUTR", offsetof(USIC_CH_TypeDef, OUTR), U::kOutr}, {"OUTDR", offsetof(USIC_CH_TypeDef, OUTDR), U::kOutdr},
      {"IN", offsetof(USIC_CH_TypeDef, IN), U::kIn},
  };
  for (const Off& o : usic) EXPECT_EQ(uint32_t(o.platform), o.model) << "USIC " << o.name;

  // Bits both sides name.
  EXPECT_EQ(USIC_PSR_RIF, U::kRif);
  EXPECT_EQ(USIC_PSR_AIF, U::kAif);
  EXPECT_EQ(USIC_PSR_TBIF, U::kTbif);
  EXPECT_EQ(XMC_SCU_PERIPHERAL_CLOCK_VADC, 1u << Scu::kGateVadc);
  EXPECT_EQ(XMC_SCU_PERIPHERAL_CLOCK_USIC0, 1u << Scu::kGateUsic0);
  EXPECT_EQ(XMC_SCU_PERIPHERAL_CLOCK_MATH, 1u << Scu::kGateMath);
  EXPECT_EQ(MATH_DIVCON_USIGN, MathUnit::kDivconUsign);
  EXPECT_EQ(MATH_DIVCON_STMODE, MathUnit::kDivconStmode);
  EXPECT_EQ(MATH_DIVST_BSY, MathUnit::kDivstBusy);
  EXPECT_EQ(XMC_NVM_PASS, uint32_t(NVM_PASS));
  EXPECT_EQ(XMC_ROM_ERASE_PAGE_ENTRY, 0x100u);
  EXPECT_EQ(XMC_ROM_PROGRAM_PAGE_ENTRY, 0x104u);
#undef AT
}
