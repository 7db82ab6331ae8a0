// USIC channel registers as the model knows them (the XMC1100/XMC1300
// reference manual as we know it): offsets in a channel's 512-byte block,
// their fields and their names. The module's channel n starts at
// 0x48000000 + 0x200 * n.
#pragma once

#include "twin/xmc1300/regfield.h"

namespace twin::xmc1300::usic {

constexpr uint32_t kChannelStride = 0x200;

// Register offsets in a channel's block.
constexpr uint32_t CCFG = 0x04, KSCFG = 0x0C, FDR = 0x10, BRG = 0x14, INPR = 0x18, DX0CR = 0x1C, SCTR = 0x34,
                   TCSR = 0x38, PCR = 0x3C, CCR = 0x40, CMTR = 0x44, PSR = 0x48, PSCR = 0x4C, RBUFSR = 0x50,
                   RBUF = 0x54, RBUFD = 0x58, RBUF0 = 0x5C, RBUF1 = 0x60, RBUF01SR = 0x64, FMR = 0x68, TBUF = 0x80,
                   BYP = 0x100, BYPCR = 0x104, TBCTR = 0x108, RBCTR = 0x10C, TRBPTR = 0x110, TRBSR = 0x114,
                   TRBSCR = 0x118, OUTR = 0x11C, OUTDR = 0x120, IN = 0x180;
constexpr unsigned kDxcrCount = 6, kTbufCount = 32, kInCount = 32;

constexpr RegName kRegNames[] = {
    {CCFG, "CCFG"},     {KSCFG, "KSCFG"},       {FDR, "FDR"},       {BRG, "BRG"},           {INPR, "INPR"},
    {DX0CR, "DX%uCR", kDxcrCount},              {SCTR, "SCTR"},     {TCSR, "TCSR"},         {PCR, "PCR"},
    {CCR, "CCR"},       {CMTR, "CMTR"},         {PSR, "PSR"},       {PSCR, "PSCR"},         {RBUFSR, "RBUFSR"},
    {RBUF, "RBUF"},     {RBUFD, "RBUFD"},       {RBUF0, "RBUF0"},   {RBUF1, "RBUF1"},       {RBUF01SR, "RBUF01SR"},
    {FMR, "FMR"},       {TBUF, "TBUF%02u", kTbufCount},             {BYP, "BYP"},           {BYPCR, "BYPCR"},
    {TBCTR, "TBCTR"},   {RBCTR, "RBCTR"},       {TRBPTR, "TRBPTR"}, {TRBSR, "TRBSR"},       {TRBSCR, "TRBSCR"},
    {OUTR, "OUTR"},     {OUTDR, "OUTDR"},       {IN, "IN%02u", kInCount},
};

// CCFG: the protocols and buffers this channel has (SSC, ASC, IIC, IIS, RB, TB).
constexpr uint32_t kCcfgValue = 0xCF;

namespace kscfg {
constexpr Field MODEN{0, 1}, BPMODEN{1, 1};
}
namespace fdr {
constexpr Field STEP{0, 10}, DM{14, 2};
constexpr uint32_t kDmNormal = 1, kDmFractional = 2;
constexpr uint32_t kWritable = STEP.mask() | DM.mask();
}  // namespace fdr
namespace brg {
constexpr Field CLKSEL{0, 2}, PPPEN{4, 1}, CTQSEL{6, 2}, PCTQ{8, 2}, DCTQ{10, 5}, PDIV{16, 10}, SCLKCFG{30, 2};
}
namespace inpr {
constexpr Field TSINP{0, 3}, TBINP{4, 3}, RINP{8, 3}, AINP{12, 3}, PINP{16, 3};
}
namespace dxcr {
constexpr Field DSEL{0, 3}, INSW{4, 1}, DFEN{5, 1}, DSEN{6, 1}, DPOL{8, 1}, SFSEL{9, 1}, CM{10, 2};
constexpr uint32_t kWritable = 0x7FFF;
}  // namespace dxcr
namespace sctr {
constexpr Field SDIR{0, 1}, PDL{1, 1}, TRM{8, 2}, FLE{16, 6}, WLE{24, 4};
}
namespace tcsr {
constexpr Field TDV{7, 1}, TDSSM{8, 1}, TDEN{10, 2};
constexpr uint32_t kWritable = 0x3FFF & ~TDV.mask();  // TDV is status
}  // namespace tcsr
// PCR in ASC (UART) mode
namespace pcr_asc {
constexpr Field SMD{0, 1}, STPB{1, 1}, SP{8, 5};
}
// PCR in SSC (SPI) mode
namespace pcr_ssc {
constexpr Field MSLSEN{0, 1}, SELCTR{1, 1}, SELINV{2, 1}, FEM{3, 1}, SELO{16, 8};
}
namespace ccr {
constexpr Field MODE{0, 4}, PM{8, 2}, RSIEN{10, 1}, DLIEN{11, 1}, TSIEN{12, 1}, TBIEN{13, 1}, RIEN{14, 1},
    AIEN{15, 1};
constexpr uint32_t kModeDisabled = 0, kModeSsc = 1, kModeAsc = 2;
}  // namespace ccr
namespace psr {
constexpr Field TXIDLE{0, 1}, RXIDLE{1, 1}, FER0{5, 1}, RSIF{10, 1}, DLIF{11, 1}, TSIF{12, 1}, TBIF{13, 1},
    RIF{14, 1}, AIF{15, 1};
}
namespace rbufsr {
constexpr Field WLEN{0, 4}, SOF{6, 1}, RDV0{13, 1}, RDV1{14, 1};
}
namespace fmr {
constexpr Field MTDV{0, 2}, CRDV0{14, 1}, CRDV1{15, 1}, SIO{16, 6};
constexpr uint32_t kMtdvSet = 1, kMtdvClear = 2;
}  // namespace fmr
// TBUF/IN data and the FIFO buffer's entries: data, then the control info
// (TCI from the TBUF/IN index; for received words RCI, whose bit 4 is SOF).
namespace buf {
constexpr Field DATA{0, 16}, CI{16, 5};
constexpr uint32_t kRciSof = 0x10;
}  // namespace buf
// TBCTR and RBCTR
namespace xbctr {
constexpr Field DPTR{0, 6}, LIMIT{8, 6}, SRBINP{16, 3}, SIZE{24, 3}, LOF{28, 1}, SRBIEN{30, 1};
constexpr uint32_t kSizeReserved = 7;
}  // namespace xbctr
namespace trbptr {
constexpr Field TDIPTR{0, 6}, TDOPTR{8, 6}, RDIPTR{16, 6}, RDOPTR{24, 6};
}
namespace trbsr {
constexpr Field SRBI{0, 1}, RBERI{1, 1}, ARBI{2, 1}, REMPTY{3, 1}, RFULL{4, 1}, SRBT{6, 1}, STBI{8, 1}, TBERI{9, 1},
    TEMPTY{11, 1}, TFULL{12, 1}, RBFLVL{16, 7}, TBFLVL{24, 7};
// The event flags that stay set until cleared through TRBSCR.
constexpr uint32_t kSticky = SRBI.mask() | RBERI.mask() | ARBI.mask() | SRBT.mask() | STBI.mask() | TBERI.mask();
}  // namespace trbsr
namespace trbscr {
constexpr Field FLUSHRB{14, 1}, FLUSHTB{15, 1};
}

}  // namespace twin::xmc1300::usic
