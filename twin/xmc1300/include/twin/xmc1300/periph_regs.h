// Registers of the SCU, the ports, the MATH divider, the NVM controller and the
// VADC as the models know them (the XMC1100/XMC1300 reference manual as we know
// it): offsets in each block, their fields and their names.
#pragma once

#include "twin/xmc1300/regfield.h"

namespace twin::xmc1300 {

namespace scu {
constexpr uint32_t kBase = 0x40010000;
constexpr uint32_t PASSWD = 0x024, CLKCR = 0x300, CGATSTAT0 = 0x308, CGATSET0 = 0x30C, CGATCLR0 = 0x310,
                   ORCCTRL = 0x500;
// The reset control block (SCU_RESET, 0x40010400).
constexpr uint32_t RSTSTAT = 0x400, RSTSET = 0x404, RSTCLR = 0x408, RSTCON = 0x40C;
constexpr RegName kRegNames[] = {
    {PASSWD, "PASSWD"},     {CLKCR, "CLKCR"},       {CGATSTAT0, "CGATSTAT0"}, {CGATSET0, "CGATSET0"},
    {CGATCLR0, "CGATCLR0"}, {ORCCTRL, "ORCCTRL"},   {RSTSTAT, "RSTSTAT"},     {RSTSET, "RSTSET"},
    {RSTCLR, "RSTCLR"},     {RSTCON, "RSTCON"},
};
namespace rstclr {
constexpr Field RSCLR{0, 1};  // clears RSTSTAT
}
namespace passwd {
constexpr Field MODE{0, 2}, PROTS{2, 1}, PASS{3, 5};
constexpr uint32_t kPass = 0x18;  // PASS with MODE 0 (0xC0) opens, MODE 3 (0xC3) closes
constexpr uint32_t kModeOpen = 0, kModeClose = 3;
}  // namespace passwd
namespace clkcr {
constexpr Field FDIV{0, 8}, IDIV{8, 8}, PCLKSEL{16, 1}, RTCCLKSEL{17, 3}, CNTADJ{20, 10}, VDDC2LOW{30, 1},
    VDDC2HIGH{31, 1};
constexpr uint32_t kStatus = VDDC2LOW.mask() | VDDC2HIGH.mask();
}  // namespace clkcr
// CGATSTAT0/CGATSET0/CGATCLR0: one bit per peripheral clock (1 = gated).
namespace cgat {
constexpr Field VADC{0, 1}, CCU40{2, 1}, USIC0{3, 1}, MATH{8, 1}, WDT{9, 1}, RTC{10, 1};
constexpr uint32_t kAll = 0x7FF;
}  // namespace cgat
}  // namespace scu

namespace port {
constexpr uint32_t kBase0 = 0x40040000, kStride = 0x100;
constexpr uint32_t OUT = 0x00, OMR = 0x04, IOCR0 = 0x10, IN = 0x24, PHCR0 = 0x40, PHCR1 = 0x44, PDISC = 0x60,
                   PPS = 0x70, HWSEL = 0x74;
constexpr RegName kRegNames[] = {
    {OUT, "OUT"},   {OMR, "OMR"},     {IOCR0, "IOCR%u", 4, 4}, {IN, "IN"},     {PHCR0, "PHCR%u", 2},
    {PDISC, "PDISC"}, {PPS, "PPS"},   {HWSEL, "HWSEL"},
};
constexpr unsigned kPins = 16;
constexpr uint32_t kPinMask = 0xFFFF;
namespace omr {
constexpr Field PS{0, 16}, PR{16, 16};
}
namespace iocr {
// A pin's 5-bit mode field PC in IOCR(pin & ~3).
constexpr Field pc(unsigned pin) { return Field{uint8_t(8 * (pin % 4) + 3), 5}; }
constexpr uint32_t kWritable = 0xF8F8F8F8;
// Within PC: output (bit 4); for outputs open drain (bit 3) and the alternate
// function (bits 2:0, 0 = the OUT latch); for inputs the pull device (bits 1:0).
constexpr Field PC_OUTPUT{4, 1}, PC_OPEN_DRAIN{3, 1}, PC_ALT{0, 3}, PC_PULL{0, 2};
constexpr uint32_t kPullDown = 1, kPullUp = 2;
}  // namespace iocr
namespace phcr {
// A pin's hysteresis select in PHCR(pin / 8).
constexpr Field ph(unsigned pin) { return Field{uint8_t(4 * (pin % 8) + 2), 1}; }
}
namespace hwsel {
constexpr Field hw(unsigned pin) { return Field{uint8_t(2 * pin), 2}; }
}
// PDISC of port 2 (its analog pins): 12 pins, digital input off at reset.
constexpr uint32_t kPort2PdiscMask = 0x0FFF;
}  // namespace port

namespace math {
constexpr uint32_t kBase = 0x40030000;
constexpr uint32_t GLBCON = 0x00, ID = 0x04, EVIER = 0x08, EVFR = 0x0C, EVFSR = 0x10, EVFCR = 0x14, DVD = 0x20,
                   DVS = 0x24, QUOT = 0x28, RMD = 0x2C, DIVST = 0x30, DIVCON = 0x34;
constexpr RegName kRegNames[] = {
    {GLBCON, "GLBCON"}, {ID, "ID"},     {EVIER, "EVIER"}, {EVFR, "EVFR"},   {EVFSR, "EVFSR"},  {EVFCR, "EVFCR"},
    {DVD, "DVD"},       {DVS, "DVS"},   {QUOT, "QUOT"},   {RMD, "RMD"},     {DIVST, "DIVST"},  {DIVCON, "DIVCON"},
};
constexpr uint32_t kIdValue = 0x00B5C000;
namespace divcon {
constexpr Field ST{0, 1}, STMODE{1, 1}, USIGN{5, 1}, DIVMODE{6, 2};
}
namespace divst {
constexpr Field BSY{0, 1};
}
namespace evfr {
constexpr Field DIVERR{0, 1};
}
}  // namespace math

namespace nvm {
constexpr uint32_t kBase = 0x40050000;
constexpr uint32_t NVMSTATUS = 0x00, NVMPROG = 0x04, NVMCONF = 0x08, CONFIG1 = 0x48;
constexpr RegName kRegNames[] = {
    {NVMSTATUS, "NVMSTATUS"}, {NVMPROG, "NVMPROG"}, {NVMCONF, "NVMCONF"}, {CONFIG1, "CONFIG1"},
};
namespace nvmconf {
// 16 bits. Bit 12 is set by the device's start-up code; what it does is not
// documented (kept as storage, as is CONFIG1).
constexpr Field HRLEV{1, 2}, SECPROT{4, 8}, SETUP{12, 1}, INT_ON{14, 1}, NVM_ON{15, 1};
constexpr uint32_t kWritable = 0xFFFF, kReset = 0x9000;
}  // namespace nvmconf
namespace config1 {
constexpr Field SETUP{11, 1};  // set by the device's start-up code (undocumented)
}
}  // namespace nvm

namespace vadc {
constexpr uint32_t kBase = 0x48030000;
constexpr uint32_t CLC = 0x000, ID = 0x008, GLOBCFG = 0x080, BRSSEL0 = 0x180, BRSSEL1 = 0x184, BRSPND0 = 0x1C0,
                   BRSPND1 = 0x1C4, BRSCTRL = 0x200, BRSMR = 0x204, G1ARBCFG = 0x880, G1ARBPR = 0x884,
                   G1RES0 = 0xB00;
constexpr unsigned kResCount = 16;
// BRSPND0/1 are not modelled (the firmware does not use them): no name.
constexpr RegName kRegNames[] = {
    {CLC, "CLC"},         {ID, "ID"},           {GLOBCFG, "GLOBCFG"},         {BRSSEL0, "BRSSEL%u", 2},
    {BRSCTRL, "BRSCTRL"}, {BRSMR, "BRSMR"},
    {G1ARBCFG, "G1ARBCFG"}, {G1ARBPR, "G1ARBPR"}, {G1RES0, "G1RES%u", kResCount},
};
constexpr uint32_t kIdValue = 0x00C5C000;
namespace clc {
constexpr Field DISR{0, 1}, DISS{1, 1};
}
namespace globcfg {
constexpr Field SUCAL{31, 1};
}
// BRSSELx: one channel-select bit per channel of group x.
namespace brssel {
constexpr Field chsel(unsigned channel) { return Field{uint8_t(channel), 1}; }
}
namespace brsmr {
constexpr Field ENGT{0, 2}, ENTR{2, 1}, ENSI{3, 1}, SCAN{4, 1}, LDM{5, 1}, REQGT{7, 1}, CLRPND{8, 1}, LDEV{9, 1};
constexpr uint32_t kEngtOn = 1;  // conversion requests issued while pending bits are set
}  // namespace brsmr
namespace arbcfg {
constexpr Field ANONC{0, 2}, CAL{28, 1};
constexpr uint32_t kAnoncNormal = 3;
}  // namespace arbcfg
namespace arbpr {
constexpr Field ASEN0{24, 1}, ASEN1{25, 1}, ASEN2{26, 1};  // ASEN2: the background source's slot
}
namespace res {
constexpr Field RESULT{0, 16}, CHNR{16, 5}, VF{31, 1};
}
// The one conversion modelled: group 1's background scan of this channel.
constexpr unsigned kScanChannel = 7;
}  // namespace vadc

}  // namespace twin::xmc1300
