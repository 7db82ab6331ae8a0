// The firmware's register headers (platform/) and the chip model were
// written independently; where both name an address or a bit they must agree.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "twin/xmc1300/chip.h"

#include "regs/comparator.h"
#include "regs/math.h"
#include "regs/nvm.h"
#include "regs/port.h"
#include "regs/scu.h"
#include "regs/usic.h"
#include "regs/vadc.h"
#include "regs/wdt.h"
#include "memory_map.h"
#include "xmc_gpio.h"
#include "xmc_spi.h"

// The drivers' headers bring the device's block macros; they would shadow the
// model's field names of the same spelling.
#undef VADC
#undef MATH
#undef WDT

using namespace twin::xmc1300;

namespace {
// The model that holds a register named "BLOCK.REG".
RegDevice& blockOf(Chip& chip, const std::string& name) {
  // Everything before the first dot is the block, so "USIC0_CH1.TBUF00" gives "USIC0_CH1". A name
  // without a dot is taken whole, since substr accepts npos as a length.
  std::string block = name.substr(0, name.find('.'));
  if (block == "SCU") return chip.scu();
  // rfind with position 0 is a prefix test. The character after "PORT" is the port number, so
  // "PORT2" selects port(2); this works for one-digit ports only.
  if (block.rfind("PORT", 0) == 0) return chip.port(unsigned(block[4] - '0'));
  // One module models both channels, so the prefix is enough here. Whether the address belongs to
  // CH0 or CH1 shows up later, in the name that registerName returns.
  if (block.rfind("USIC0", 0) == 0) return chip.usic0();
  if (block == "MATH") return chip.math();
  if (block == "NVM") return chip.nvm();
  if (block == "WDT") return chip.wdt();
  // Every name not matched above ends up here, not only "VADC". A new block needs its own test
  // above, or its registers would be looked up in the VADC model and the failure would point at
  // the wrong device.
  return chip.vadc();
}
// The devices that EveryModelledRegisterHasAName probes; a block left out of this list is not
// checked there. The pointers refer to the chip's own devices, so the list must not be used after
// the chip is gone.
std::vector<RegDevice*> models(Chip& chip) {
  return {&chip.scu(), &chip.port(0), &chip.port(1), &chip.port(2), &chip.usic0(), &chip.math(), &chip.nvm(),
          &chip.vadc(), &chip.wdt()};
}
// Bytes of address space each model is mapped over (chip.cpp).
uint32_t spanOf(const RegDevice& d) {
  // This is the device's own name, without a channel: the USIC module is "USIC0" here, while its
  // registers are named "USIC0_CH0.…" or "USIC0_CH1.…". Names not listed get 0x100 bytes, which is
  // also the distance from one port's base to the next, so probing a port stops before its
  // neighbour begins.
  std::string n = d.name();
  if (n == "SCU" || n == "VADC") return 0x1000;
  if (n == "USIC0") return UsicModule::kSize;
  return 0x100;
}
}  // namespace

// Every register the firmware reaches through platform/'s maps sits where the
// model has it, under the name the model gives it.
TEST(RegisterMap, EveryFirmwareRegisterIsWhereTheModelNamesIt) {
// Builds the address from the block's base and the field's place in the header's struct. Nothing
// is dereferenced, so the firmware's addresses can be computed on the host. The field may be an
// array element such as BRSSEL[1]. The macro is undefined after the table because the last test
// defines it again.
#define AT(base, type, field) uint32_t((base) + offsetof(type, field))
  // The name is a std::string and not a literal because the loops below put port, channel and
  // result numbers into it at run time.
  struct Case { std::string name; uint32_t addr; };
  // Each name does two jobs: the part before the dot chooses the model to ask, and the whole text
  // is what that model must answer. ORCCTRL therefore stands under SCU, although the firmware
  // reaches it through the comparator's struct, because the model keeps it in its SCU block.
  std::vector<Case> cases = {
      {"SCU.PASSWD", AT(XMC_SCU_GENERAL_BASE, SCU_GENERAL_TypeDef, PASSWD)},
      {"SCU.CLKCR", AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CLKCR)},
      {"SCU.CGATSTAT0", AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CGATSTAT0)},
      {"SCU.CGATSET0", AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CGATSET0)},
      {"SCU.CGATCLR0", AT(XMC_SCU_CLK_BASE, SCU_CLK_TypeDef, CGATCLR0)},
      {"SCU.ORCCTRL", AT(XMC_COMPARATOR_BASE, COMPARATOR_TypeDef, ORCCTRL)},
      {"SCU.RSTSTAT", AT(XMC_SCU_RESET_BASE, SCU_RESET_TypeDef, RSTSTAT)},
      {"SCU.RSTSET", AT(XMC_SCU_RESET_BASE, SCU_RESET_TypeDef, RSTSET)},
      {"SCU.RSTCLR", AT(XMC_SCU_RESET_BASE, SCU_RESET_TypeDef, RSTCLR)},
      {"SCU.RSTCON", AT(XMC_SCU_RESET_BASE, SCU_RESET_TypeDef, RSTCON)},
      {"WDT.ID", AT(XMC_WDT_BASE, WDT_TypeDef, ID)},
      {"WDT.CTR", AT(XMC_WDT_BASE, WDT_TypeDef, CTR)},
      {"WDT.SRV", AT(XMC_WDT_BASE, WDT_TypeDef, SRV)},
      {"WDT.TIM", AT(XMC_WDT_BASE, WDT_TypeDef, TIM)},
      {"WDT.WLB", AT(XMC_WDT_BASE, WDT_TypeDef, WLB)},
      {"WDT.WUB", AT(XMC_WDT_BASE, WDT_TypeDef, WUB)},
      {"WDT.WDTSTS", AT(XMC_WDT_BASE, WDT_TypeDef, WDTSTS)},
      {"WDT.WDTCLR", AT(XMC_WDT_BASE, WDT_TypeDef, WDTCLR)},
      {"MATH.GLBCON", AT(XMC_MATH_BASE, MATH_TypeDef, GLBCON)},
      {"MATH.ID", AT(XMC_MATH_BASE, MATH_TypeDef, ID)},
      {"MATH.EVIER", AT(XMC_MATH_BASE, MATH_TypeDef, EVIER)},
      {"MATH.EVFR", AT(XMC_MATH_BASE, MATH_TypeDef, EVFR)},
      {"MATH.EVFSR", AT(XMC_MATH_BASE, MATH_TypeDef, EVFSR)},
      {"MATH.EVFCR", AT(XMC_MATH_BASE, MATH_TypeDef, EVFCR)},
      {"MATH.DVD", AT(XMC_MATH_BASE, MATH_TypeDef, DVD)},
      {"MATH.DVS", AT(XMC_MATH_BASE, MATH_TypeDef, DVS)},
      {"MATH.QUOT", AT(XMC_MATH_BASE, MATH_TypeDef, QUOT)},
      {"MATH.RMD", AT(XMC_MATH_BASE, MATH_TypeDef, RMD)},
      {"MATH.DIVST", AT(XMC_MATH_BASE, MATH_TypeDef, DIVST)},
      {"MATH.DIVCON", AT(XMC_MATH_BASE, MATH_TypeDef, DIVCON)},
      {"NVM.NVMSTATUS", AT(XMC_NVM_BASE, NVM_TypeDef, NVMSTATUS)},
      {"NVM.NVMPROG", AT(XMC_NVM_BASE, NVM_TypeDef, NVMPROG)},
      {"NVM.NVMCONF", AT(XMC_NVM_BASE, NVM_TypeDef, NVMCONF)},
      {"NVM.CONFIG1", AT(XMC_NVM_BASE, NVM_TypeDef, CONFIG1)},
      {"VADC.CLC", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, CLC)},
      {"VADC.ID", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, ID)},
      {"VADC.GLOBCFG", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, GLOBCFG)},
      {"VADC.BRSSEL0", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSSEL[0])},
      {"VADC.BRSSEL1", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSSEL[1])},
      {"VADC.BRSCTRL", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSCTRL)},
      {"VADC.BRSMR", AT(XMC_VADC_BASE, VADC_GLOBAL_TypeDef, BRSMR)},
      {"VADC.G1ARBCFG", AT(XMC_VADC_G1_BASE, VADC_G_TypeDef, ARBCFG)},
      {"VADC.G1ARBPR", AT(XMC_VADC_G1_BASE, VADC_G_TypeDef, ARBPR)},
  };
  // Samples the first two, a middle and the last of the sixteen result registers. offsetof is
  // taken for RES[0] and the index added by hand, as a run-time index inside offsetof is not
  // portable; i = 15 adds 60 bytes.
  for (unsigned i : {0u, 1u, 7u, 15u})
    cases.push_back({"VADC.G1RES" + std::to_string(i), AT(XMC_VADC_G1_BASE, VADC_G_TypeDef, RES[0]) + 4 * i});
  // The position in this array is the port number: p picks the base address here and also the
  // digit in the "PORTn." prefix, so the order must stay 0, 1, 2.
  const uint32_t ports[] = {XMC_PORT0_BASE, XMC_PORT1_BASE, XMC_PORT2_BASE};
  for (unsigned p = 0; p < 3; ++p) {
    std::string P = "PORT" + std::to_string(p) + ".";
    // The IOCR registers are named after the first pin they hold, four pins to a word, so IOCR[1]
    // is IOCR4 and IOCR[3] is IOCR12. The PHCR registers are named by plain index instead, so
    // PHCR[1] is PHCR1.
    struct { const char* reg; uint32_t off; } regs[] = {
        {"OUT", offsetof(PORT_TypeDef, OUT)},       {"OMR", offsetof(PORT_TypeDef, OMR)},
        {"IOCR0", offsetof(PORT_TypeDef, IOCR[0])}, {"IOCR4", offsetof(PORT_TypeDef, IOCR[1])},
        {"IOCR8", offsetof(PORT_TypeDef, IOCR[2])}, {"IOCR12", offsetof(PORT_TypeDef, IOCR[3])},
        {"IN", offsetof(PORT_TypeDef, IN)},         {"PHCR0", offsetof(PORT_TypeDef, PHCR[0])},
        {"PHCR1", offsetof(PORT_TypeDef, PHCR[1])}, {"PDISC", offsetof(PORT_TypeDef, PDISC)},
        {"PPS", offsetof(PORT_TypeDef, PPS)},       {"HWSEL", offsetof(PORT_TypeDef, HWSEL)},
    };
    // For p = 1 the row "IOCR4" becomes "PORT1.IOCR4" at XMC_PORT1_BASE plus the offset of
    // IOCR[1].
    for (auto& r : regs) cases.push_back({P + r.reg, ports[p] + r.off});
  }
  // As with the ports, the array position is the channel number used in the "USIC0_CHn." prefix.
  const uint32_t chans[] = {XMC_USIC0_CH0_BASE, XMC_USIC0_CH1_BASE};
  for (unsigned c = 0; c < 2; ++c) {
    std::string C = "USIC0_CH" + std::to_string(c) + ".";
    // Of the long arrays TBUF and IN only the first and last elements are listed. Together they
    // pin down where the array starts and that its elements are one word apart. The model writes
    // their index with two digits, hence TBUF00 and IN31.
    struct { const char* reg; uint32_t off; } regs[] = {
        {"CCFG", offsetof(USIC_CH_TypeDef, CCFG)},       {"KSCFG", offsetof(USIC_CH_TypeDef, KSCFG)},
        {"FDR", offsetof(USIC_CH_TypeDef, FDR)},         {"BRG", offsetof(USIC_CH_TypeDef, BRG)},
        {"INPR", offsetof(USIC_CH_TypeDef, INPR)},       {"DX0CR", offsetof(USIC_CH_TypeDef, DXCR[0])},
        {"DX2CR", offsetof(USIC_CH_TypeDef, DXCR[2])},   {"DX5CR", offsetof(USIC_CH_TypeDef, DXCR[5])},
        {"SCTR", offsetof(USIC_CH_TypeDef, SCTR)},       {"TCSR", offsetof(USIC_CH_TypeDef, TCSR)},
        {"PCR", offsetof(USIC_CH_TypeDef, PCR)},         {"CCR", offsetof(USIC_CH_TypeDef, CCR)},
        {"CMTR", offsetof(USIC_CH_TypeDef, CMTR)},       {"PSR", offsetof(USIC_CH_TypeDef, PSR)},
        {"PSCR", offsetof(USIC_CH_TypeDef, PSCR)},       {"RBUFSR", offsetof(USIC_CH_TypeDef, RBUFSR)},
        {"RBUF", offsetof(USIC_CH_TypeDef, RBUF)},       {"RBUFD", offsetof(USIC_CH_TypeDef, RBUFD)},
        {"RBUF0", offsetof(USIC_CH_TypeDef, RBUF0)},     {"RBUF1", offsetof(USIC_CH_TypeDef, RBUF1)},
        {"RBUF01SR", offsetof(USIC_CH_TypeDef, RBUF01SR)}, {"FMR", offsetof(USIC_CH_TypeDef, FMR)},
        {"TBUF00", offsetof(USIC_CH_TypeDef, TBUF[0])},  {"TBUF31", offsetof(USIC_CH_TypeDef, TBUF[31])},
        {"BYP", offsetof(USIC_CH_TypeDef, BYP)},         {"BYPCR", offsetof(USIC_CH_TypeDef, BYPCR)},
        {"TBCTR", offsetof(USIC_CH_TypeDef, TBCTR)},     {"RBCTR", offsetof(USIC_CH_TypeDef, RBCTR)},
        {"TRBPTR", offsetof(USIC_CH_TypeDef, TRBPTR)},   {"TRBSR", offsetof(USIC_CH_TypeDef, TRBSR)},
        {"TRBSCR", offsetof(USIC_CH_TypeDef, TRBSCR)},   {"OUTR", offsetof(USIC_CH_TypeDef, OUTR)},
        {"OUTDR", offsetof(USIC_CH_TypeDef, OUTDR)},     {"IN00", offsetof(USIC_CH_TypeDef, IN[0])},
        {"IN31", offsetof(USIC_CH_TypeDef, IN[31])},
    };
    for (auto& r : regs) cases.push_back({C + r.reg, chans[c] + r.off});
  }
#undef AT
  // One chip serves all the cases because registerName is only asked about an address; no register
  // is read or written, so no state builds up between them.
  Chip chip("t");
  // The expected name picks the device, and the device then says what it calls the address. If the
  // header is off by a word, the answer is the neighbour's name or an offset such as "SCU+0x7FC",
  // and the failure shows both names along with the address in hex.
  for (const Case& c : cases) EXPECT_EQ(blockOf(chip, c.name).registerName(c.addr), c.name) << std::hex << c.addr;
}

// Every bit field the firmware's headers name, against the model's field of
// that name (position and mask, or the value the firmware writes).
TEST(RegisterMap, EveryFirmwareFieldMatchesTheModel) {
  namespace u = usic;
  // Both columns must hold the same kind of number: a bit position against pos, or a mask or value
  // already shifted into place against mask() or put().
  struct Case { const char* name; uint32_t platform, model; };
  // Rows ending in "pos" compare shifts; the others compare masks or finished register values.
  // SELO is one-hot, so slave select 3 is put(8), that is 1 << 3, and not put(3). Rows marked
  // "(event)", "(flag)" or "(driver)" take the constant from the SPI driver's header, so that one
  // bit may be checked under two platform names. ChipParams holds bit numbers, which is why those
  // rows shift 1 by them; they check the default parameters only.
  const Case cases[] = {
      {"KSCFG.MODEN", USIC_KSCFG_MODEN, u::kscfg::MODEN.mask()},
      {"KSCFG.BPMODEN", USIC_KSCFG_BPMODEN, u::kscfg::BPMODEN.mask()},
      {"FDR.STEP pos", USIC_FDR_STEP_Pos, u::fdr::STEP.pos}, {"FDR.STEP", USIC_FDR_STEP_Msk, u::fdr::STEP.mask()},
      {"FDR.DM pos", USIC_FDR_DM_Pos, u::fdr::DM.pos},
      {"FDR.DM fractional", USIC_FDR_DM_FRACTIONAL, u::fdr::DM.put(u::fdr::kDmFractional)},
      {"BRG.CLKSEL", USIC_BRG_CLKSEL_Msk, u::brg::CLKSEL.mask()}, {"BRG.PPPEN", USIC_BRG_PPPEN, u::brg::PPPEN.mask()},
      {"BRG.CTQSEL", USIC_BRG_CTQSEL_Msk, u::brg::CTQSEL.mask()},
      {"BRG.PCTQ pos", USIC_BRG_PCTQ_Pos, u::brg::PCTQ.pos}, {"BRG.PCTQ", USIC_BRG_PCTQ_Msk, u::brg::PCTQ.mask()},
      {"BRG.DCTQ pos", USIC_BRG_DCTQ_Pos, u::brg::DCTQ.pos}, {"BRG.DCTQ", USIC_BRG_DCTQ_Msk, u::brg::DCTQ.mask()},
      {"BRG.PDIV pos", USIC_BRG_PDIV_Pos, u::brg::PDIV.pos}, {"BRG.PDIV", USIC_BRG_PDIV_Msk, u::brg::PDIV.mask()},
      {"BRG.SCLKCFG pos", USIC_BRG_SCLKCFG_Pos, u::brg::SCLKCFG.pos},
      {"BRG.SCLKCFG", USIC_BRG_SCLKCFG_Msk, u::brg::SCLKCFG.mask()},
      {"DXCR.DSEL pos", USIC_DXCR_DSEL_Pos, u::dxcr::DSEL.pos}, {"DXCR.DSEL", USIC_DXCR_DSEL_Msk, u::dxcr::DSEL.mask()},
      {"DXCR.INSW", USIC_DXCR_INSW, u::dxcr::INSW.mask()}, {"DXCR.DFEN", USIC_DXCR_DFEN, u::dxcr::DFEN.mask()},
      {"DXCR.DSEN", USIC_DXCR_DSEN, u::dxcr::DSEN.mask()}, {"DXCR.DPOL", USIC_DXCR_DPOL, u::dxcr::DPOL.mask()},
      {"SCTR.SDIR", USIC_SCTR_SDIR, u::sctr::SDIR.mask()}, {"SCTR.PDL", USIC_SCTR_PDL, u::sctr::PDL.mask()},
      {"SCTR.TRM pos", USIC_SCTR_TRM_Pos, u::sctr::TRM.pos}, {"SCTR.TRM", USIC_SCTR_TRM_Msk, u::sctr::TRM.mask()},
      {"SCTR.FLE pos", USIC_SCTR_FLE_Pos, u::sctr::FLE.pos}, {"SCTR.FLE", USIC_SCTR_FLE_Msk, u::sctr::FLE.mask()},
      {"SCTR.WLE pos", USIC_SCTR_WLE_Pos, u::sctr::WLE.pos}, {"SCTR.WLE", USIC_SCTR_WLE_Msk, u::sctr::WLE.mask()},
      {"TCSR.TDSSM", USIC_TCSR_TDSSM, u::tcsr::TDSSM.mask()}, {"TCSR.TDV", USIC_TCSR_TDV, u::tcsr::TDV.mask()},
      {"TCSR.TDEN pos", USIC_TCSR_TDEN_Pos, u::tcsr::TDEN.pos}, {"TCSR.TDEN", USIC_TCSR_TDEN_Msk, u::tcsr::TDEN.mask()},
      {"PCR.SMD", USIC_PCR_ASC_SMD, u::pcr_asc::SMD.mask()}, {"PCR.STPB", USIC_PCR_ASC_STPB, u::pcr_asc::STPB.mask()},
      {"PCR.SP pos", USIC_PCR_ASC_SP_Pos, u::pcr_asc::SP.pos}, {"PCR.SP", USIC_PCR_ASC_SP_Msk, u::pcr_asc::SP.mask()},
      {"PCR.MSLSEN", USIC_PCR_SSC_MSLSEN, u::pcr_ssc::MSLSEN.mask()},
      {"PCR.SELCTR", USIC_PCR_SSC_SELCTR, u::pcr_ssc::SELCTR.mask()},
      {"PCR.SELINV", USIC_PCR_SSC_SELINV, u::pcr_ssc::SELINV.mask()},
      {"PCR.SELINV (driver)", XMC_SPI_CH_SLAVE_SEL_INV_TO_MSLS, u::pcr_ssc::SELINV.mask()},
      {"PCR.FEM", USIC_PCR_SSC_FEM, u::pcr_ssc::FEM.mask()},
      {"PCR.SELO pos", USIC_PCR_SSC_SELO_Pos, u::pcr_ssc::SELO.pos},
      {"PCR.SELO", USIC_PCR_SSC_SELO_Msk, u::pcr_ssc::SELO.mask()},
      {"PCR.SELO select 0", XMC_SPI_CH_SLAVE_SELECT_0, u::pcr_ssc::SELO.put(1)},
      {"PCR.SELO select 3", XMC_SPI_CH_SLAVE_SELECT_3, u::pcr_ssc::SELO.put(8)},
      {"CCR.MODE pos", USIC_CCR_MODE_Pos, u::ccr::MODE.pos}, {"CCR.MODE", USIC_CCR_MODE_Msk, u::ccr::MODE.mask()},
      {"CCR.MODE disabled", USIC_CCR_MODE_DISABLED, u::ccr::kModeDisabled},
      {"CCR.MODE SSC", USIC_CCR_MODE_SSC, u::ccr::kModeSsc}, {"CCR.MODE ASC", USIC_CCR_MODE_ASC, u::ccr::kModeAsc},
      {"CCR.PM pos", USIC_CCR_PM_Pos, u::ccr::PM.pos}, {"CCR.PM", USIC_CCR_PM_Msk, u::ccr::PM.mask()},
      {"CCR.RIEN", USIC_CCR_RIEN, u::ccr::RIEN.mask()}, {"CCR.AIEN", USIC_CCR_AIEN, u::ccr::AIEN.mask()},
      {"CCR.RSIEN (event)", XMC_SPI_CH_EVENT_RECEIVE_START, u::ccr::RSIEN.mask()},
      {"CCR.DLIEN (event)", XMC_SPI_CH_EVENT_DATA_LOST, u::ccr::DLIEN.mask()},
      {"CCR.TSIEN (event)", XMC_SPI_CH_EVENT_TRANSMIT_SHIFT, u::ccr::TSIEN.mask()},
      {"CCR.TBIEN (event)", XMC_SPI_CH_EVENT_TRANSMIT_BUFFER, u::ccr::TBIEN.mask()},
      {"CCR.RIEN (event)", XMC_SPI_CH_EVENT_STANDARD_RECEIVE, u::ccr::RIEN.mask()},
      {"CCR.AIEN (event)", XMC_SPI_CH_EVENT_ALTERNATIVE_RECEIVE, u::ccr::AIEN.mask()},
      {"PSR.TBIF", USIC_PSR_TBIF, u::psr::TBIF.mask()}, {"PSR.RIF", USIC_PSR_RIF, u::psr::RIF.mask()},
      {"PSR.AIF", USIC_PSR_AIF, u::psr::AIF.mask()},
      {"PSR.RSIF (flag)", XMC_SPI_CH_STATUS_FLAG_RECEIVER_START_INDICATION, u::psr::RSIF.mask()},
      {"PSR.DLIF (flag)", XMC_SPI_CH_STATUS_FLAG_DATA_LOST_INDICATION, u::psr::DLIF.mask()},
      {"PSR.TSIF (flag)", XMC_SPI_CH_STATUS_FLAG_TRANSMIT_SHIFT_INDICATION, u::psr::TSIF.mask()},
      {"PSR.TBIF (flag)", XMC_SPI_CH_STATUS_FLAG_TRANSMIT_BUFFER_INDICATION, u::psr::TBIF.mask()},
      {"PSR.RIF (flag)", XMC_SPI_CH_STATUS_FLAG_RECEIVE_INDICATION, u::psr::RIF.mask()},
      {"PSR.AIF (flag)", XMC_SPI_CH_STATUS_FLAG_ALTERNATIVE_RECEIVE_INDICATION, u::psr::AIF.mask()},
      {"xBCTR.DPTR pos", USIC_xBCTR_DPTR_Pos, u::xbctr::DPTR.pos},
      {"xBCTR.DPTR", USIC_xBCTR_DPTR_Msk, u::xbctr::DPTR.mask()},
      {"xBCTR.LIMIT pos", USIC_xBCTR_LIMIT_Pos, u::xbctr::LIMIT.pos},
      {"xBCTR.LIMIT", USIC_xBCTR_LIMIT_Msk, u::xbctr::LIMIT.mask()},
      {"xBCTR.SIZE pos", USIC_xBCTR_SIZE_Pos, u::xbctr::SIZE.pos},
      {"xBCTR.SIZE", USIC_xBCTR_SIZE_Msk, u::xbctr::SIZE.mask()},
      {"RBCTR.LOF", USIC_RBCTR_LOF, u::xbctr::LOF.mask()},
      {"TRBSR.REMPTY", USIC_TRBSR_REMPTY, u::trbsr::REMPTY.mask()},
      {"TRBSR.RFULL", USIC_TRBSR_RFULL, u::trbsr::RFULL.mask()},
      {"TRBSR.TEMPTY", USIC_TRBSR_TEMPTY, u::trbsr::TEMPTY.mask()},
      {"TRBSR.TFULL", USIC_TRBSR_TFULL, u::trbsr::TFULL.mask()},
      {"TRBSCR.FLUSHRB", USIC_TRBSCR_FLUSHRB, u::trbscr::FLUSHRB.mask()},
      {"TRBSCR.FLUSHTB", USIC_TRBSCR_FLUSHTB, u::trbscr::FLUSHTB.mask()},
      {"PASSWD unlock", SCU_PASSWD_UNLOCK, scu::passwd::PASS.put(scu::passwd::kPass) |
                                               scu::passwd::MODE.put(scu::passwd::kModeOpen)},
      {"PASSWD lock", SCU_PASSWD_LOCK, scu::passwd::PASS.put(scu::passwd::kPass) |
                                           scu::passwd::MODE.put(scu::passwd::kModeClose)},
      {"CLKCR.FDIV pos", SCU_CLKCR_FDIV_Pos, scu::clkcr::FDIV.pos},
      {"CLKCR.FDIV", SCU_CLKCR_FDIV_Msk, scu::clkcr::FDIV.mask()},
      {"CLKCR.IDIV pos", SCU_CLKCR_IDIV_Pos, scu::clkcr::IDIV.pos},
      {"CLKCR.IDIV", SCU_CLKCR_IDIV_Msk, scu::clkcr::IDIV.mask()},
      {"CLKCR.PCLKSEL", SCU_CLKCR_PCLKSEL, scu::clkcr::PCLKSEL.mask()},
      {"CLKCR.CNTADJ pos", SCU_CLKCR_CNTADJ_Pos, scu::clkcr::CNTADJ.pos},
      {"CLKCR.VDDC2LOW", SCU_CLKCR_VDDC2LOW, scu::clkcr::VDDC2LOW.mask()},
      {"CGAT.VADC", XMC_SCU_PERIPHERAL_CLOCK_VADC, scu::cgat::VADC.mask()},
      {"CGAT.CCU40", XMC_SCU_PERIPHERAL_CLOCK_CCU40, scu::cgat::CCU40.mask()},
      {"CGAT.USIC0", XMC_SCU_PERIPHERAL_CLOCK_USIC0, scu::cgat::USIC0.mask()},
      {"CGAT.MATH", XMC_SCU_PERIPHERAL_CLOCK_MATH, scu::cgat::MATH.mask()},
      {"CGAT.WDT", XMC_SCU_PERIPHERAL_CLOCK_WDT, scu::cgat::WDT.mask()},
      {"CGAT.RTC", XMC_SCU_PERIPHERAL_CLOCK_RTC, scu::cgat::RTC.mask()},
      {"CGAT.WDT = the model's gate", XMC_SCU_PERIPHERAL_CLOCK_WDT, 1u << ChipParams{}.wdtGateBit},
      {"RSTCLR.RSCLR", SCU_RSTCLR_RSCLR, scu::rstclr::RSCLR.mask()},
      {"RSTSTAT.PORST", SCU_RSTSTAT_PORST, 1u << ChipParams{}.rstPowerOnBit},
      {"RSTSTAT.SYSRST", SCU_RSTSTAT_SYSRST, 1u << ChipParams{}.rstSystemBit},
      {"RSTSTAT.LOCKUP", SCU_RSTSTAT_LOCKUP, 1u << ChipParams{}.rstLockupBit},
      {"RSTSTAT.WDT", SCU_RSTSTAT_WDT, 1u << ChipParams{}.rstWatchdogBit},
      {"WDT CTR.ENB", WDT_CTR_ENB, wdt::kCtrEnb},
      {"WDT CTR.PRE", WDT_CTR_PRE, wdt::kCtrPre},
      {"WDT CTR.DSP", WDT_CTR_DSP, wdt::kCtrDsp},
      {"WDT CTR.SPW pos", WDT_CTR_SPW_Pos, wdt::kCtrSpwPos},
      {"WDT SRV key", WDT_SRV_KEY, wdt::kServiceKey},
      {"WDT WDTSTS.ALMS", WDT_WDTSTS_ALMS, wdt::kStsAlms},
      {"WDT WDTCLR.ALMC", WDT_WDTCLR_ALMC, wdt::kClrAlmc},
      {"WDT clock", WDT_CLOCK_HZ, uint32_t(ChipParams{}.wdtClockHz)},
      {"MATH DIVST.BSY", MATH_DIVST_BSY, math::divst::BSY.mask()},
      {"MATH DIVCON.STMODE", MATH_DIVCON_STMODE, math::divcon::STMODE.mask()},
      {"MATH DIVCON.USIGN", MATH_DIVCON_USIGN, math::divcon::USIGN.mask()},
      {"MATH DIVCON.DIVMODE", MATH_DIVCON_DIVMODE_Msk, math::divcon::DIVMODE.mask()},
      {"NVMCONF setup bit", NVM_NVMCONF_SETUP_BIT, nvm::nvmconf::SETUP.mask()},
      {"CONFIG1 setup bit", NVM_CONFIG1_SETUP_BIT, nvm::config1::SETUP.mask()},
      {"VADC CLC.DISR", VADC_CLC_DISR, vadc::clc::DISR.mask()},
      {"VADC CLC.DISS", VADC_CLC_DISS, vadc::clc::DISS.mask()},
      {"VADC GLOBCFG.SUCAL", VADC_GLOBCFG_SUCAL, vadc::globcfg::SUCAL.mask()},
      {"VADC BRSMR.ENGT", VADC_BRSMR_ENGT_Msk, vadc::brsmr::ENGT.mask()},
      {"VADC BRSMR.ENSI", VADC_BRSMR_ENSI, vadc::brsmr::ENSI.mask()},
      {"VADC BRSMR.SCAN", VADC_BRSMR_SCAN, vadc::brsmr::SCAN.mask()},
      {"VADC BRSMR.LDEV", VADC_BRSMR_LDEV, vadc::brsmr::LDEV.mask()},
      {"VADC ARBCFG.ANONC", VADC_ARBCFG_ANONC_Msk, vadc::arbcfg::ANONC.mask()},
      {"VADC ARBCFG.CAL", VADC_ARBCFG_CAL, vadc::arbcfg::CAL.mask()},
      {"VADC ARBPR.ASEN2", VADC_ARBPR_ASEN2, vadc::arbpr::ASEN2.mask()},
      {"VADC RES.VF", VADC_RES_VF, vadc::res::VF.mask()},
      {"VADC RES.RESULT", VADC_RES_RESULT_Msk, vadc::res::RESULT.mask()},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every field that differs; the
  // row's name tells which one it was.
  for (const Case& c : cases) EXPECT_EQ(c.platform, c.model) << c.name;

  // Per-pin fields of the ports.
  for (unsigned pin = 0; pin < port::kPins; ++pin) {
    // Both sides turn a pin number into a place inside the word that holds the pin. Which of the
    // IOCR or PHCR words that is does not show here; the address tests cover it.
    EXPECT_EQ(PORT_IOCR_PC_Pos(pin), port::iocr::pc(pin).pos) << "IOCR.PC pin " << pin;
    EXPECT_EQ(PORT_IOCR_PC_Msk(pin), port::iocr::pc(pin).mask()) << "IOCR.PC pin " << pin;
    // Only the position is compared for PHCR, and only the mask for HWSEL below, while IOCR is
    // checked for both.
    EXPECT_EQ(PORT_PHCR_PH_Pos(pin), port::phcr::ph(pin).pos) << "PHCR.PH pin " << pin;
    EXPECT_EQ(PORT_HWSEL_Msk(pin), port::hwsel::hw(pin).mask()) << "HWSEL.HW pin " << pin;
    // The toggle value must carry the pin's set bit and its reset bit together, as a port takes
    // both at once as a request to invert the output. For pin 3 each of the two fields receives 1
    // << 3.
    EXPECT_EQ(PORT_OMR_TOGGLE(pin), port::omr::PS.put(1u << pin) | port::omr::PR.put(1u << pin)) << "OMR pin " << pin;
  }
}

// The pin modes the firmware's GPIO driver writes, as the port model takes
// them (direction, open drain, alternate function, the undriven level).
TEST(RegisterMap, FirmwarePinModesDecodeAsTheirNamesSay) {
  // alt is the number of the alternate function, with 0 for plain input or output. undriven is the
  // level expected while nothing outside drives the pin; -1 means the level is not checked, as in
  // the rows where an alternate function and not the port's own output decides it.
  struct Case { XMC_GPIO_MODE_t mode; bool output, openDrain; unsigned alt; int undriven; };
  // Among the inputs only the pull-up reads 1. The two plain outputs expect 0 because the test
  // leaves the OUT register untouched.
  const Case cases[] = {
      {XMC_GPIO_MODE_INPUT_TRISTATE, false, false, 0, 0},
      {XMC_GPIO_MODE_INPUT_PULL_DOWN, false, false, 0, 0},
      {XMC_GPIO_MODE_INPUT_PULL_UP, false, false, 0, 1},
      {XMC_GPIO_MODE_OUTPUT_PUSH_PULL, true, false, 0, 0},
      {XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT1, true, false, 1, -1},
      {XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT6, true, false, 6, -1},
      {XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT7, true, false, 7, -1},
      {XMC_GPIO_MODE_OUTPUT_OPEN_DRAIN, true, true, 0, 0},
      {XMC_GPIO_MODE_OUTPUT_OPEN_DRAIN_ALT6, true, true, 6, -1},
      {XMC_GPIO_MODE_OUTPUT_OPEN_DRAIN_ALT7, true, true, 7, -1},
  };
  for (const Case& c : cases) {
    // A new chip for each mode, so that neither the previous pin setting nor its diagnostic counts
    // can carry over into the next case.
    Chip chip("t");
    const unsigned pin = 6;  // byte 2 of IOCR4
    RegDevice& p1 = chip.port(1);
    // The enum value is a complete pin byte, as pin_mode in the test programs also expects, so it
    // only has to be moved to the pin's byte: 6 % 4 = 2, a shift of 16. The word is written whole,
    // which sets the bytes of pins 4, 5 and 7 to zero.
    p1.write(XMC_PORT1_BASE + offsetof(PORT_TypeDef, IOCR[1]), 4, uint32_t(c.mode) << 16, 0);
    // The mode's number is printed with each failure, because the cases carry no name.
    EXPECT_EQ(chip.port(1).isOutput(pin), c.output) << int(c.mode);
    EXPECT_EQ(chip.port(1).isOpenDrain(pin), c.openDrain) << int(c.mode);
    EXPECT_EQ(chip.port(1).alt(pin), c.alt) << int(c.mode);
    // Skips the rows marked -1; without this test they would compare a real level with -1 and
    // fail.
    if (c.undriven >= 0) {
      EXPECT_EQ(chip.port(1).level(pin), c.undriven) << int(c.mode);
    }
    // Both counters are unsigned, so a sum of zero means that each is zero: the write was neither
    // outside what the model covers nor counted as a mistake by the firmware.
    EXPECT_EQ(chip.diag().gaps + chip.diag().firmwareErrors, 0u);
  }
}

// A name for every register a model answers, and none where it does not:
// probed through the models' own gap reports, word by word.
TEST(RegisterMap, EveryModelledRegisterHasAName) {
  // Whether a word is modelled does not depend on the state, so one chip
  // takes every probe (the writes of 0 are refused or harmless).
  Chip chip("t");
  // Opens every clock gate before the first probe. The test is about which registers exist, so a
  // block's gate must not decide how its accesses are answered.
  chip.scu().romUngate(scu::cgat::kAll);
  for (RegDevice* dev : models(chip)) {
    // The offset moves a word at a time and stops before the span's end: a port gives 64 probes,
    // the SCU 1024. The spans come from spanOf, so a wrong size there either leaves registers
    // unprobed or runs past the device.
    for (uint32_t off = 0; off < spanOf(*dev); off += 4) {
      uint32_t addr = dev->base() + off, v = 0;
      // The counter is never reset, so its value before the two accesses is kept and only the
      // increase is judged.
      unsigned gaps = chip.diag().gaps;
      // The value read is thrown away; the access is made only to see whether the model reports a
      // gap. It comes before the write, so it meets the register before this probe has changed it.
      dev->read(addr, 4, v, 0);
      dev->write(addr, 4, 0, 0);
      // A refused access is expected to add one gap. An increase of 0 means both were taken, 1
      // means a register that can only be read or only be written, and 2 means there is no
      // register at this address. Should a model ever count two gaps for one refused access, a
      // one-way register would look unmodelled here.
      bool modelled = chip.diag().gaps - gaps < 2;  // the read or the write was taken
      std::string name = dev->registerName(addr);
      // An address without a register is named by block and offset, as in "SCU+0x7FC", so the plus
      // sign tells the two kinds apart. No real register name may contain one.
      bool named = name.find('+') == std::string::npos;
      // Equality checks both directions: a modelled word without a name fails, and so does a name
      // for a word the model does not take.
      EXPECT_EQ(named, modelled) << name << " at 0x" << std::hex << addr;
    }
  }
}

// --trace-io's source: every access of a peripheral register, its size and
// value, a debugger's marked; none while no trace is set.
TEST(IoTrace, TellsEachAccessWithWhoMadeIt) {
  // Records each access together with the name of its register, so seen and names stay in step
  // index by index. The object is declared before the chip and therefore destroyed after it, so
  // the chip never holds a pointer to a dead trace.
  struct Log : IoTrace {
    std::vector<IoAccess> seen;
    std::vector<std::string> names;
    void access(const Chip&, const IoAccess& a) override {
      seen.push_back(a);
      // The name is looked up during the call, through the device in the record, in the way a
      // trace printer would get it.
      names.push_back(a.device->registerName(a.addr));
    }
  } log;
  Chip chip("t");
  chip.scu().romUngate(scu::cgat::kAll);
  RegDevice& usic0 = chip.usic0();
  // Channel 1 is used on purpose rather than the module's first channel, so the traced name also
  // has to carry the right channel number.
  const uint32_t tbuf = XMC_USIC0_CH1_BASE + offsetof(USIC_CH_TypeDef, TBUF[0]);
  // The value differs from the 0x5A used below, so if this write were recorded after all, both the
  // count and the first entry would give it away.
  usic0.write(tbuf, 1, 0xAA, 0);  // not traced: no trace set
  chip.setIoTrace(&log);
  // A one-byte write followed by a four-byte read of the same register: the sizes must be reported
  // as they were made, and the read returns 0x5A with the upper bytes zero.
  usic0.write(tbuf, 1, 0x5A, 0);
  uint32_t v = 0;
  usic0.read(tbuf, 4, v, 0);
  uint8_t buf[4];
  // Reads the same word through the CPU's debug path, which returns the number of bytes it got.
  // The trace must show it as a single access of four bytes, not four of one byte, and marked as
  // the debugger's.
  ASSERT_EQ(chip.cpu().debugRead(tbuf, buf, 4), 4u);
  // ASSERT and not EXPECT, because the loop below indexes three entries and would read past the
  // end of a shorter list.
  ASSERT_EQ(log.seen.size(), 3u);
  struct Want { bool write, debugger; uint8_t size; uint32_t value; };
  // In the order made: the byte write, the program's word read, the debugger's word read. The
  // write made before the trace was set has no row.
  const Want want[] = {{true, false, 1, 0x5A}, {false, false, 4, 0x5A}, {false, true, 4, 0x5A}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log.seen[i].write, want[i].write) << i;
    EXPECT_EQ(log.seen[i].debugger, want[i].debugger) << i;
    EXPECT_EQ(log.seen[i].size, want[i].size) << i;
    EXPECT_EQ(log.seen[i].value, want[i].value) << i;
    EXPECT_EQ(log.seen[i].addr, tbuf) << i;
    EXPECT_EQ(log.names[i], "USIC0_CH1.TBUF00") << i;
  }
  // An unmodelled register still gets a line, named by block and offset.
  log.names.clear();
  // Only names was cleared, so seen still holds the earlier three entries plus this one; the
  // checks that follow therefore look at names alone.
  chip.scu().read(Scu::kBase + 0x7FC, 4, v, 0);
  ASSERT_EQ(log.names.size(), 1u);
  EXPECT_EQ(log.names[0], "SCU+0x7FC");
}

// Compares the headers with the model's own base and offset constants, whereas the first test goes
// through the names that registerName returns. No chip is built, so a failure here points at a
// constant and not at the name lookup.
TEST(RegisterMap, PlatformHeadersAgreeWithTheModel) {
  using U = UsicChannel;
  struct Case { const char* name; uint32_t platform, model; };
#define AT(base, type, field) uint32_t((base) + offsetof(type, field))
  // The model side is always a block base plus an offset. Ports lie 0x100 apart, so PORT2 is
  // kBase0 + 0x200, and IOCR[2] is two words after IOCR0, hence kIocr0 + 8. The last row fixes the
  // distance between the two USIC channels at 0x200.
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

  // Offsets within one channel, without a base, since the same struct describes both channels. The
  // platform side is size_t because that is the type offsetof yields.
  struct Off { const char* name; size_t platform; uint32_t model; };
  // DXCR, TBUF and IN are arrays named without an index, so their offset is that of the first
  // element.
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
  // The cast brings the offset to the model's 32-bit type, so both sides are compared as the same
  // unsigned type.
  for (const Off& o : usic) EXPECT_EQ(uint32_t(o.platform), o.model) << "USIC " << o.name;

  // Bits both sides name.
  EXPECT_EQ(USIC_PSR_RIF, U::kRif);
  EXPECT_EQ(USIC_PSR_AIF, U::kAif);
  EXPECT_EQ(USIC_PSR_TBIF, U::kTbif);
  // The model's gate constants are bit numbers while the firmware's are masks, so 1 is shifted by
  // them here. The USIC and MATH constants around these three are masks on both sides and are
  // compared as they are.
  EXPECT_EQ(XMC_SCU_PERIPHERAL_CLOCK_VADC, 1u << Scu::kGateVadc);
  EXPECT_EQ(XMC_SCU_PERIPHERAL_CLOCK_USIC0, 1u << Scu::kGateUsic0);
  EXPECT_EQ(XMC_SCU_PERIPHERAL_CLOCK_MATH, 1u << Scu::kGateMath);
  EXPECT_EQ(MATH_DIVCON_USIGN, MathUnit::kDivconUsign);
  EXPECT_EQ(MATH_DIVCON_STMODE, MathUnit::kDivconStmode);
  EXPECT_EQ(MATH_DIVST_BSY, MathUnit::kDivstBusy);
  // The cast gives both operands the type uint32_t, so the comparison does not depend on how the
  // model declares its constant.
  EXPECT_EQ(XMC_NVM_PASS, uint32_t(NVM_PASS));
  // The two slots are neighbouring words of the ROM table, four bytes apart. They are compared
  // with plain numbers, so if the model's table moves, these two lines have to be changed by hand.
  EXPECT_EQ(XMC_ROM_ERASE_PAGE_SLOT, 0x100u);  // the table the model's ROM holds (chip.h)
  EXPECT_EQ(XMC_ROM_PROGRAM_PAGE_SLOT, 0x104u);
#undef AT
}
