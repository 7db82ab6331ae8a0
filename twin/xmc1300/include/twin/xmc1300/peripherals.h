// Register models of the XMC1300 peripherals the firmware uses. Each model is
// state + a register switch + reset, one instance per chip, no globals.
//
// Source: the XMC1100/XMC1300 reference manual as we know it (SCU, PORTS,
// USIC, VADC, MATH, NVM chapters). What is not modelled is said at each class.
// An access to a register that is not modelled counts as an "emulator gap";
// an access the chip would refuse (locked bit, gated clock) as a "firmware
// error" (see Diag in chip.h). Both fail the tests.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "twin/core/bus.h"
#include "twin/xmc1300/periph_regs.h"
#include "twin/xmc1300/scheduler.h"

namespace twin::xmc1300 {

// "0x%08X", for the diagnostics of every model.
std::string hex32(uint32_t v);

class Chip;
class RegDevice;

// One access of a peripheral register, as --trace-io prints it.
struct IoAccess {
  Ps t;
  uint32_t addr;
  uint32_t value;  // what was read or written, size bytes
  uint8_t size;
  bool write;
  bool debugger;   // made by a debugger, not by the firmware
  const RegDevice* device;
};

// Told every access of a peripheral register while set on a chip
// (Chip::setIoTrace); unset, it costs a null check per access.
class IoTrace {
 public:
  virtual ~IoTrace() = default;
  virtual void access(const Chip& chip, const IoAccess& a) = 0;
};

// Common register access: sub-word accesses are merged into 32-bit registers.
class RegDevice : public core::Device {
 public:
  RegDevice(Chip& chip, uint32_t base, std::string name) : chip_(chip), base_(base), name_(std::move(name)) {}
  bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) final;
  bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) final;
  bool readIsPure(uint32_t addr) const override { return pure(addr - base_); }
  bool debugRead(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) override;
  bool debugWrite(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) override;
  virtual void reset() = 0;
  const std::string& name() const { return name_; }
  uint32_t base() const { return base_; }
  // The register at off (word aligned) as its block names it ("CLKCR"), or ""
  // when the model names none there.
  virtual std::string regName(uint32_t off) const { (void)off; return {}; }
  // The register at addr for people: "SCU.CLKCR", "USIC0_CH1.TBUF00", or the
  // block and offset when unnamed ("PORT1+0x0A8").
  std::string registerName(uint32_t addr) const;

 protected:
  // off is word aligned; false = register not modelled.
  virtual bool readReg(uint32_t off, uint32_t& value, Ps t) = 0;
  // mask tells which bits the access covers (byte and half-word stores).
  virtual bool writeReg(uint32_t off, uint32_t value, uint32_t mask, Ps t) = 0;
  virtual bool pure(uint32_t off) const { (void)off; return false; }
  // Clock-gate bit in CGATSTAT0 that must be open for an access, or -1.
  virtual int gateBit() const { return -1; }
  static uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }

  Chip& chip_;
  uint32_t base_;
  std::string name_;
  bool debugAccess_ = false;
};

// Catch-all for peripheral address space that has no model: every access is
// an emulator gap (reads give 0, writes are dropped).
class Unmodelled : public RegDevice {
 public:
  using RegDevice::RegDevice;
  void reset() override {}

 protected:
  bool readReg(uint32_t, uint32_t&, Ps) override { return false; }
  bool writeReg(uint32_t, uint32_t, uint32_t, Ps) override { return false; }
};

// SCU: PASSWD bit protection, CLKCR (main clock divider, VDDC busy bit 30),
// clock gating CGATSTAT0/CGATSET0/CGATCLR0, the comparator's ORCCTRL, the
// reset status RSTSTAT (set by the chip at each reset, kept across system
// resets, cleared by RSTCLR.RSCLR) and RSTCON as storage.
// Not modelled: RSTSET, the lock-up reset (RSTCON), interrupts of the SCU, oscillator
// watchdogs, the rest of the analog control block. The protection stays open
// after PASSWD=0xC0 until PASSWD=0xC3 (whether the chip closes it again on its
// own after a time is unconfirmed; the firmware always closes it).
class Scu : public RegDevice {
 public:
  static constexpr uint32_t kBase = scu::kBase;
  static constexpr uint32_t kPasswd = scu::PASSWD, kClkcr = scu::CLKCR, kCgatstat0 = scu::CGATSTAT0,
                            kCgatset0 = scu::CGATSET0, kCgatclr0 = scu::CGATCLR0, kOrcctrl = scu::ORCCTRL,
                            kRststat = scu::RSTSTAT, kRstset = scu::RSTSET, kRstclr = scu::RSTCLR, kRstcon = scu::RSTCON;
  static constexpr uint32_t kRstclrRsclr = scu::rstclr::RSCLR.mask();
  static constexpr uint32_t kClkcrReset = 0x3FF00400;  // IDIV 4: 8 MHz
  static constexpr uint32_t kCgatReset = scu::cgat::kAll;  // everything gated
  enum GateBit { kGateVadc = scu::cgat::VADC.pos, kGateUsic0 = scu::cgat::USIC0.pos, kGateMath = scu::cgat::MATH.pos };

  explicit Scu(Chip& chip) : RegDevice(chip, kBase, "SCU") { reset(); }
  void reset() override;
  uint32_t clkcr() const { return clkcr_; }
  uint32_t cgatstat0() const { return cgat_; }
  bool gated(int bit) const { return bit >= 0 && ((cgat_ >> bit) & 1); }
  bool locked() const { return locked_; }
  // Reset causes (bit positions: ChipParams); the chip sets them, not reset().
  uint32_t resetStatus() const { return rststat_; }
  uint32_t resetControl() const { return rstcon_; }
  void setResetStatus(uint32_t v) { rststat_ = v; }
  // The boot ROM's way in (no protection): header words 4 and 5.
  void romSetClkcr(uint32_t v, Ps t);
  void romUngate(uint32_t mask) { cgat_ &= ~mask; }
  // Divider value 256*IDIV+FDIV (IDIV 0 counts as 1): MCLK = 8.192 GHz / div.
  static uint32_t clockDiv(uint32_t clkcr);
  // How long bit 30 (VDDC busy) reads 1 after a CLKCR write; a parameter
  // because the real settling time is unconfirmed.
  Ps clkcrBusyPs = 2 * kPsPerUs;

 protected:
  bool readReg(uint32_t off, uint32_t& v, Ps t) override;
  bool writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) override;
  bool pure(uint32_t off) const override {
    return off == kClkcr || off == kCgatstat0 || off == kPasswd || off == kRststat || off == kRstcon;
  }
  std::string regName(uint32_t off) const override { return lookupRegName(scu::kRegNames, off); }

 private:
  void setClkcr(uint32_t v, Ps t);
  uint32_t clkcr_ = 0, cgat_ = 0, orcctrl_ = 0, rststat_ = 0, rstcon_ = 0;
  bool locked_ = true;
  Ps clkcrBusyUntil_ = 0;
};

// Ports 0..2: OUT, OMR, IOCR0..12, IN, PHCR, PDISC, PPS, HWSEL.
// Pin levels: push-pull outputs drive OUT (or their alternate function, which
// the bench supplies at frame level); open-drain outputs pull low or release
// (a released pin reads high, as with the board's LED pull-ups); inputs read
// the external level set from outside, else their pull device (tristate: 0).
// Port 2 pins read 0 while their PDISC bit is set (digital input off, reset).
class Port : public RegDevice {
 public:
  static constexpr uint32_t kBase0 = port::kBase0;
  static constexpr uint32_t kOut = port::OUT, kOmr = port::OMR, kIocr0 = port::IOCR0, kIn = port::IN,
                            kPhcr0 = port::PHCR0, kPhcr1 = port::PHCR1, kPdisc = port::PDISC, kPps = port::PPS,
                            kHwsel = port::HWSEL;
  Port(Chip& chip, unsigned index);
  void reset() override;
  unsigned index() const { return index_; }
  // IOCR mode field of a pin (the 5-bit PC value shifted left by 3, e.g. 0xB8).
  uint8_t mode(unsigned pin) const { return uint8_t(pc(pin) << 3); }
  bool isOutput(unsigned pin) const { return port::iocr::PC_OUTPUT.in(pc(pin)); }
  bool isOpenDrain(unsigned pin) const { return isOutput(pin) && port::iocr::PC_OPEN_DRAIN.in(pc(pin)); }
  unsigned alt(unsigned pin) const { return isOutput(pin) ? port::iocr::PC_ALT.get(pc(pin)) : 0; }  // 0 = GPIO
  bool out(unsigned pin) const { return (out_ >> pin) & 1; }
  int level(unsigned pin) const;  // 0/1 as IN would read
  void setExternal(unsigned pin, int level);  // -1 = not driven from outside
  // Called with (pin, level, time) whenever a pin's level changes.
  std::function<void(unsigned, int, Ps)> onChange;

 protected:
  bool readReg(uint32_t off, uint32_t& v, Ps t) override;
  bool writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) override;
  bool pure(uint32_t off) const override { return off != kOmr; }
  std::string regName(uint32_t off) const override { return lookupRegName(port::kRegNames, off); }

 private:
  uint32_t pc(unsigned pin) const { return port::iocr::pc(pin).get(iocr_[pin / 4]); }
  void update(Ps t);
  unsigned index_;
  uint32_t out_ = 0, pdisc_ = 0, pps_ = 0, hwsel_ = 0, phcr_[2] = {0, 0};
  uint32_t iocr_[4] = {0, 0, 0, 0};
  int external_[16];
  uint16_t lastLevels_ = 0;
};

// MATH coprocessor, divider only: DVD, DVS, QUOT, RMD, DIVCON, DIVST and
// GLBCON/ID/event registers. A division completes at once (DIVST never reads
// busy; the chip needs about 35 cycles, which the firmware's poll loop only
// shortens). Auto-start on the DVS write (DIVCON.STMODE, bit 1, = 0 at
// reset) or on DIVCON.ST (bit 0) with STMODE=1. DIVCON.USIGN (bit 5) selects
// unsigned division.
// Division by zero sets EVFR.DIVERR and gives quotient 0xFFFFFFFF, remainder
// the dividend. The CORDIC is not modelled.
class MathUnit : public RegDevice {
 public:
  static constexpr uint32_t kBase = math::kBase;
  static constexpr uint32_t kGlbcon = math::GLBCON, kId = math::ID, kEvier = math::EVIER, kEvfr = math::EVFR,
                            kEvfsr = math::EVFSR, kEvfcr = math::EVFCR, kDvd = math::DVD, kDvs = math::DVS,
                            kQuot = math::QUOT, kRmd = math::RMD, kDivst = math::DIVST, kDivcon = math::DIVCON;
  static constexpr uint32_t kDivconSt = math::divcon::ST.mask(), kDivconStmode = math::divcon::STMODE.mask(),
                            kDivconUsign = math::divcon::USIGN.mask(), kDivstBusy = math::divst::BSY.mask();
  explicit MathUnit(Chip& chip) : RegDevice(chip, kBase, "MATH") { reset(); }
  void reset() override { glbcon_ = evier_ = evfr_ = dvd_ = dvs_ = quot_ = rmd_ = divcon_ = 0; }

 protected:
  bool readReg(uint32_t off, uint32_t& v, Ps t) override;
  bool writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) override;
  bool pure(uint32_t off) const override { return off == kDivst; }
  std::string regName(uint32_t off) const override { return lookupRegName(math::kRegNames, off); }
  int gateBit() const override { return Scu::kGateMath; }

 private:
  void divide();
  uint32_t glbcon_, evier_, evfr_, dvd_, dvs_, quot_, rmd_, divcon_;
};

// NVM control: NVMSTATUS (reads idle), NVMCONF (16 bit) and the word at
// +0x48 (CONFIG1), kept as plain storage. Programming through NVMPROG is not
// modelled (the boot-ROM routines are the way to program, see Chip).
class NvmCtrl : public RegDevice {
 public:
  static constexpr uint32_t kBase = nvm::kBase;
  static constexpr uint32_t kStatus = nvm::NVMSTATUS, kProg = nvm::NVMPROG, kConf = nvm::NVMCONF,
                            kConfig1 = nvm::CONFIG1;
  explicit NvmCtrl(Chip& chip) : RegDevice(chip, kBase, "NVM") { reset(); }
  void reset() override { conf_ = nvm::nvmconf::kReset; config1_ = 0; }
  uint32_t conf() const { return conf_; }
  uint32_t config1() const { return config1_; }

 protected:
  bool readReg(uint32_t off, uint32_t& v, Ps t) override;
  bool writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) override;
  bool pure(uint32_t off) const override { return off == kStatus || off == kConf; }
  std::string regName(uint32_t off) const override { return lookupRegName(nvm::kRegNames, off); }

 private:
  uint32_t conf_, config1_;
};

// VADC: the registers of the application's ADC set-up — CLC, GLOBCFG (SUCAL),
// BRSSEL of group 1, BRSMR, group 1 ARBCFG (ANONC, CAL busy bit 28) and
// ARBPR, group 1 RES0..15. A background scan of group 1 channel 7 is the only
// conversion modelled: once it runs (converter on, slot enabled, load event),
// RES0 holds the analog input (setInput, 12 bit) with the valid bit 31 one
// conversion time after the scan starts or the input changes. Conversions do
// not create events; the result is worked out when read, which keeps idle
// polling pure. Reading RES does not clear the valid flag (the repeating scan
// sets it again within a microsecond).
class Vadc : public RegDevice {
 public:
  static constexpr uint32_t kBase = vadc::kBase;
  static constexpr uint32_t kClc = vadc::CLC, kId = vadc::ID, kGlobcfg = vadc::GLOBCFG, kBrssel0 = vadc::BRSSEL0,
                            kBrssel1 = vadc::BRSSEL1, kBrspnd0 = vadc::BRSPND0, kBrspnd1 = vadc::BRSPND1,
                            kBrsctrl = vadc::BRSCTRL, kBrsmr = vadc::BRSMR, kG1Arbcfg = vadc::G1ARBCFG,
                            kG1Arbpr = vadc::G1ARBPR, kG1Res0 = vadc::G1RES0;
  explicit Vadc(Chip& chip) : RegDevice(chip, kBase, "VADC") { reset(); }
  void reset() override;
  void setInput(uint16_t value, Ps t);
  uint16_t input() const { return input_; }
  Ps calibrationPs = 20 * kPsPerUs;  // start-up calibration time (unconfirmed)
  Ps conversionPs = 1 * kPsPerUs;

 protected:
  bool readReg(uint32_t off, uint32_t& v, Ps t) override;
  bool writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) override;
  bool pure(uint32_t off) const override { return off != kBrsmr; }
  std::string regName(uint32_t off) const override { return lookupRegName(vadc::kRegNames, off); }
  int gateBit() const override { return Scu::kGateVadc; }

 private:
  bool scanning() const;
  void checkStart(Ps t);
  uint32_t clc_, globcfg_, brssel_[2], brsctrl_, brsmr_, arbcfg_, arbpr_;
  Ps calUntil_ = 0, scanStart_ = kNever, inputChanged_ = 0;
  uint16_t input_ = 0, prevInput_ = 0;
};

}  // namespace twin::xmc1300
