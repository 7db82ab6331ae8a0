/*
 * Models the registers of the system control unit, ports, divider, flash controller and analog
 * converter. A shared base class turns a bus access into a word offset, a shifted value and a bit
 * mask, applies clock gating and tracing, and calls the device's own register handler. A handler
 * that returns false marks the register as unmodelled, which is reported while the access itself
 * still succeeds. Timed effects are kept as end times and compared with the access time; empty
 * events are scheduled at those times so that a polled value changes only at an event.
 */
#include "twin/xmc1300/peripherals.h"

#include <cstdio>

#include "twin/xmc1300/chip.h"

namespace twin::xmc1300 {
std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// ---------------------------------------------------------------- RegDevice

bool RegDevice::read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
  // A byte access at base + 6 gives word offset 4 and shift 16.
  uint32_t off = addr - base_;
  uint32_t word = off & ~3u;
  unsigned shift = 8 * (off & 3);
  // A negative gate bit means the device has no clock gate.
  if (gateBit() >= 0 && chip_.scu().gated(gateBit())) {
    chip_.diag().firmwareError(name_ + ": read of " + hex32(addr) + " while its clock is gated");
    value = 0;
  } else {
    uint32_t v = 0;
    if (!readReg(word, v, chip_.timeAt(cycle))) {
      chip_.diag().gap(name_ + ": read of unmodelled register " + hex32(addr));
      v = 0;
    }
    v >>= shift;
    // Size 4 is handled apart because shifting a 32-bit 1 by 32 is undefined.
    value = size == 4 ? v : v & ((1u << (8 * size)) - 1);
  }
  // Traced last, so the entry holds the value the reader got, including the 0 from a gated or
  // unmodelled register.
  if (IoTrace* trace = chip_.ioTrace())
    trace->access(chip_, IoAccess{chip_.timeAt(cycle), addr, value, uint8_t(size), false, debugAccess_, this});
  return true;
}

bool RegDevice::write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
  uint32_t off = addr - base_;
  uint32_t word = off & ~3u;
  unsigned shift = 8 * (off & 3);
  // A halfword write at offset 2 gives shift 16 and mask 0xFFFF0000. Handlers change only bits
  // under the mask.
  uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1) << shift;
  // Traced first: what the write sets off (a frame, a clock change) comes after it.
  if (IoTrace* trace = chip_.ioTrace())
    trace->access(chip_, IoAccess{chip_.timeAt(cycle), addr, value, uint8_t(size), true, debugAccess_, this});
  // The check follows the trace, so an ignored write still shows up there.
  if (gateBit() >= 0 && chip_.scu().gated(gateBit())) {
    chip_.diag().firmwareError(name_ + ": write of " + hex32(addr) + " while its clock is gated (ignored)");
    return true;
  }
  if (!writeReg(word, value << shift, mask, chip_.timeAt(cycle)))
    chip_.diag().gap(name_ + ": write of unmodelled register " + hex32(addr) + " = " + hex32(value));
  return true;
}

// The flag only marks the trace entry. The access takes the normal path, so gating, diagnostics
// and read side effects apply to the debugger as well.
bool RegDevice::debugRead(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
  debugAccess_ = true;
  bool ok = read(addr, size, value, cycle);
  debugAccess_ = false;
  return ok;
}

bool RegDevice::debugWrite(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) {
  debugAccess_ = true;
  bool ok = write(addr, size, value, cycle);
  debugAccess_ = false;
  return ok;
}

std::string RegDevice::registerName(uint32_t addr) const {
  std::string reg = regName((addr - base_) & ~3u);
  // A name with a dot already carries its own prefix, as the serial channels' names do, and is
  // returned unchanged.
  if (!reg.empty()) return reg.find('.') == std::string::npos ? name_ + "." + reg : reg;
  char b[16];
  std::snprintf(b, sizeof b, "+0x%03X", addr - base_);
  return name_ + b;
}

// ---------------------------------------------------------------- SCU

void Scu::reset() {
  // rststat_ is left out on purpose of this list's effect: a value recorded there survives the
  // call and is cleared through RSTCLR.
  clkcr_ = kClkcrReset;
  cgat_ = kCgatReset;
  orcctrl_ = 0;
  rstcon_ = 0;
  locked_ = true;
  clkcrBusyUntil_ = 0;
}

// Returns the divider in steps of 1/256: IDIV 4 with FDIV 0 gives 1024, a division by 4, and IDIV
// 1 with FDIV 128 gives 384, a division by 1.5.
uint32_t Scu::clockDiv(uint32_t clkcr) {
  uint32_t idiv = scu::clkcr::IDIV.get(clkcr), fdiv = scu::clkcr::FDIV.get(clkcr);
  if (idiv == 0) return 256;  // divider bypassed: 32 MHz
  return 256 * idiv + fdiv;
}

void Scu::setClkcr(uint32_t v, Ps t) {
  // Status bits are not stored; readReg() derives VDDC2LOW from the busy time.
  clkcr_ = v & ~scu::clkcr::kStatus;
  clkcrBusyUntil_ = t + clkcrBusyPs;
  // Pure reads may change only at events: mark the end of the busy time.
  chip_.schedule(clkcrBusyUntil_, [] {});
}

void Scu::romSetClkcr(uint32_t v, Ps t) {
  setClkcr(v, t);
  // Ends the busy time at once, so the next read shows VDDC2LOW clear. The event already scheduled
  // does nothing when it comes.
  clkcrBusyUntil_ = 0;
}

bool Scu::readReg(uint32_t off, uint32_t& v, Ps t) {
  switch (off) {
    case kPasswd:
      // Reads back the password together with the lock state; when unlocked, the protection and
      // mode fields are 0.
      v = scu::passwd::PASS.put(scu::passwd::kPass) |
          (locked_ ? scu::passwd::PROTS.mask() | scu::passwd::MODE.put(scu::passwd::kModeClose) : 0);
      return true;
    case kClkcr: v = clkcr_ | (t < clkcrBusyUntil_ ? scu::clkcr::VDDC2LOW.mask() : 0); return true;
    case kCgatstat0: v = cgat_; return true;
    case kCgatset0:
    case kCgatclr0: v = 0; return true;
    case kOrcctrl: v = orcctrl_; return true;
    case kRststat: v = rststat_; return true;
    case kRstset:
    case kRstclr: v = 0; return true;
    case kRstcon: v = rstcon_; return true;
    default: return false;
  }
}

bool Scu::writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) {
  // Tells whether a guarded write may go ahead. CLKCR, CGATSET0 and CGATCLR0 ask it; the other
  // registers can be written while locked.
  auto protectedWrite = [&](const char* reg) {
    if (!locked_) return true;
    chip_.diag().firmwareError(std::string("SCU: write to ") + reg + " while bit protection is on (ignored)");
    return false;
  };
  switch (off) {
    case kPasswd: {
      // Bits outside a narrow write count as 0, so the password must be complete in a single
      // access. A wrong password or another mode value leaves the lock as it was.
      uint32_t w = merge(0, v, mask);
      if (scu::passwd::PASS.get(w) != scu::passwd::kPass) {
        chip_.diag().firmwareError("SCU: PASSWD written with a wrong password " + hex32(w));
      } else if (scu::passwd::MODE.get(w) == scu::passwd::kModeOpen) {
        locked_ = false;
      } else if (scu::passwd::MODE.get(w) == scu::passwd::kModeClose) {
        locked_ = true;
      }
      return true;
    }
    case kClkcr:
      if (protectedWrite("CLKCR")) {
        setClkcr(merge(clkcr_, v, mask), t);
        // Must follow setClkcr(), so that the chip finds the new divider in CLKCR when told of the
        // change.
        chip_.clockChanged(chip_.cycleAt(t));
      }
      return true;
    case kCgatset0:
      // Only bits present in the reset value can be gated. Clearing needs no such filter, since
      // the other bits are never set here.
      if (protectedWrite("CGATSET0")) cgat_ |= (v & mask) & kCgatReset;
      return true;
    case kCgatclr0:
      if (protectedWrite("CGATCLR0")) cgat_ &= ~(v & mask);
      return true;
    case kCgatstat0:
      chip_.diag().firmwareError("SCU: write to read-only CGATSTAT0");
      return true;
    case kOrcctrl: orcctrl_ = merge(orcctrl_, v, mask); return true;
    case kRstclr:
      // The reset status is cleared as a whole, and only when the RSCLR bit is written as 1.
      if (merge(0, v, mask) & kRstclrRsclr) rststat_ = 0;
      return true;
    case kRstcon: rstcon_ = merge(rstcon_, v, mask); return true;
    case kRststat:
      chip_.diag().firmwareError("SCU: write to read-only RSTSTAT");
      return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- Port

Port::Port(Chip& chip, unsigned index)
    : RegDevice(chip, kBase0 + port::kStride * index, "PORT" + std::to_string(index)), index_(index) {
  // -1 means nothing outside drives the pin. This must come before reset(), which reads external_
  // through level(). Later resets keep the outside levels.
  for (int& e : external_) e = -1;
  reset();
}

void Port::reset() {
  out_ = 0;
  for (auto& r : iocr_) r = 0;
  phcr_[0] = phcr_[1] = 0;
  pdisc_ = index_ == 2 ? port::kPort2PdiscMask : 0;  // port 2: analog pins, digital input off
  pps_ = hwsel_ = 0;
  // Takes the levels after reset as the new baseline without calling onChange.
  uint16_t l = 0;
  for (unsigned p = 0; p < port::kPins; ++p) l |= uint16_t(level(p) << p);
  lastLevels_ = l;
}

// Resolves the level in order of strength. A disabled digital input on port 2 reads 0. A push-pull
// output ignores the outside. An open-drain output pulls low with 0, but with 1 it releases the
// line, so an external 0 still reads 0 and an undriven line reads 1. An input takes the external
// level, then its pull.
int Port::level(unsigned pin) const {
  if (index_ == 2 && ((pdisc_ >> pin) & 1)) return 0;
  if (isOutput(pin)) {
    bool o = out(pin);
    if (isOpenDrain(pin)) return o ? (external_[pin] >= 0 ? external_[pin] : 1) : 0;
    return o;
  }
  if (external_[pin] >= 0) return external_[pin];
  return port::iocr::PC_PULL.get(pc(pin)) == port::iocr::kPullUp ? 1 : 0;  // pull-down and tristate read 0
}

// A level of -1 releases the pin again, since level() accepts only values from 0 up as driven.
void Port::setExternal(unsigned pin, int lvl) {
  external_[pin] = lvl;
  update(chip_.now());
}

void Port::update(Ps t) {
  uint16_t l = 0;
  for (unsigned p = 0; p < port::kPins; ++p) l |= uint16_t(level(p) << p);
  uint16_t changed = l ^ lastLevels_;
  // Stored before the callbacks run, so a callback that changes a pin and re-enters update()
  // compares against the new levels. Going from 0x0005 to 0x0004 reports only pin 0, as 0.
  lastLevels_ = l;
  if (changed && onChange)
    for (unsigned p = 0; p < port::kPins; ++p)
      if ((changed >> p) & 1) onChange(p, (l >> p) & 1, t);
}

bool Port::readReg(uint32_t off, uint32_t& v, Ps) {
  switch (off) {
    case kOut: v = out_; return true;
    case kOmr: v = 0; return true;
    case kIocr0: case kIocr0 + 4: case kIocr0 + 8: case kIocr0 + 12: v = iocr_[(off - kIocr0) / 4]; return true;
    // Computed afresh from the pin state, not taken from lastLevels_.
    case kIn: {
      uint32_t l = 0;
      for (unsigned p = 0; p < port::kPins; ++p) l |= uint32_t(level(p)) << p;
      v = l;
      return true;
    }
    case kPhcr0: v = phcr_[0]; return true;
    case kPhcr1: v = phcr_[1]; return true;
    case kPdisc: v = pdisc_; return true;
    case kPps: v = pps_; return true;
    case kHwsel: v = hwsel_; return true;
    default: return false;
  }
}

bool Port::writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) {
  switch (off) {
    case kOut: out_ = merge(out_, v, mask) & port::kPinMask; break;
    case kOmr: {
      uint32_t w = v & mask;
      uint32_t set = port::omr::PS.get(w), clr = port::omr::PR.get(w);
      // A set bit alone drives 1, a clear bit alone drives 0, and both together toggle. With out_
      // 0011, set 0110 and clear 0101 the result is 0110: bit 0 cleared, bit 1 set, bit 2 toggled.
      out_ = ((out_ & ~(set | clr)) | (set & ~clr) | ((set & clr) & ~out_)) & port::kPinMask;
      break;
    }
    case kIocr0: case kIocr0 + 4: case kIocr0 + 8: case kIocr0 + 12: {
      uint32_t& r = iocr_[(off - kIocr0) / 4];
      r = merge(r, v, mask) & port::iocr::kWritable;
      break;
    }
    case kIn: chip_.diag().firmwareError(name_ + ": write to read-only IN"); return true;
    case kPhcr0: phcr_[0] = merge(phcr_[0], v, mask); return true;
    case kPhcr1: phcr_[1] = merge(phcr_[1], v, mask); return true;
    case kPdisc:
      if (index_ != 2) {
        chip_.diag().firmwareError(name_ + ": PDISC is writable on port 2 only");
        return true;
      }
      pdisc_ = merge(pdisc_, v, mask) & port::kPort2PdiscMask;
      break;
    case kPps: pps_ = merge(pps_, v, mask); return true;
    case kHwsel: hwsel_ = merge(hwsel_, v, mask); return true;
    default: return false;
  }
  // Reached by OUT, OMR, IOCR and PDISC, which level() depends on. The other registers return
  // above because they cannot move a pin in this model.
  update(t);
  return true;
}

// ---------------------------------------------------------------- MATH

void MathUnit::divide() {
  bool unsignedDiv = divcon_ & kDivconUsign;
  // Division by zero sets the error flag and gives fixed results, so the host never executes the
  // division.
  if (dvs_ == 0) {
    evfr_ |= math::evfr::DIVERR.mask();
    quot_ = 0xFFFFFFFF;
    rmd_ = dvd_;
    return;
  }
  if (unsignedDiv) {
    quot_ = dvd_ / dvs_;
    rmd_ = dvd_ % dvs_;
  } else {
    int32_t a = int32_t(dvd_), b = int32_t(dvs_);
    // The quotient 2^31 does not fit in int32_t and the C++ division would be undefined, so the
    // wrapped result is set by hand.
    if (a == INT32_MIN && b == -1) {
      quot_ = uint32_t(INT32_MIN);
      rmd_ = 0;
    } else {
      // C++ rounds toward zero and the remainder takes the dividend's sign: -7 / 2 gives -3 and
      // -1.
      quot_ = uint32_t(a / b);
      rmd_ = uint32_t(a % b);
    }
  }
}

bool MathUnit::readReg(uint32_t off, uint32_t& v, Ps) {
  switch (off) {
    case kGlbcon: v = glbcon_; return true;
    case kId: v = math::kIdValue; return true;
    case kEvier: v = evier_; return true;
    case kEvfr: v = evfr_; return true;
    case kDvd: v = dvd_; return true;
    case kDvs: v = dvs_; return true;
    case kQuot: v = quot_; return true;
    case kRmd: v = rmd_; return true;
    // The division completes inside the write that starts it, so firmware polling for busy sees 0
    // at once.
    case kDivst: v = 0; return true;
    case kDivcon: v = divcon_; return true;
    default: return false;
  }
}

bool MathUnit::writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps) {
  switch (off) {
    case kGlbcon: glbcon_ = merge(glbcon_, v, mask); return true;
    case kEvier: evier_ = merge(evier_, v, mask); return true;
    case kEvfsr: evfr_ |= v & mask; return true;
    case kEvfcr: evfr_ &= ~(v & mask); return true;
    case kDvd: dvd_ = merge(dvd_, v, mask); return true;
    case kDvs:
      dvs_ = merge(dvs_, v, mask);
      // The dividend must already be in DVD at this point, as the result is computed from its
      // current value.
      if (!(divcon_ & kDivconStmode)) divide();  // start on the DVS write
      return true;
    case kDivcon:
      // The start bit is a trigger and is never stored. It starts a division in either start mode.
      divcon_ = merge(divcon_, v, mask) & ~kDivconSt;
      if ((v & mask) & kDivconSt) divide();
      return true;
    case kQuot: quot_ = merge(quot_, v, mask); return true;
    case kRmd: rmd_ = merge(rmd_, v, mask); return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- NVM

bool NvmCtrl::readReg(uint32_t off, uint32_t& v, Ps) {
  switch (off) {
    case kStatus: v = 0; return true;  // idle, no error
    case kProg: v = 0; return true;
    case kConf: v = conf_; return true;
    case kConfig1: v = config1_; return true;
    default: return false;
  }
}

bool NvmCtrl::writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps) {
  switch (off) {
    case kConf: conf_ = merge(conf_, v, mask) & nvm::nvmconf::kWritable; return true;
    case kConfig1: config1_ = merge(config1_, v, mask); return true;
    case kProg:
      // Writing zeros passes silently; nothing is stored in either case.
      if (v & mask) chip_.diag().gap("NVM: programming through NVMPROG is not modelled (use the ROM routines)");
      return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- VADC

void Vadc::reset() {
  // The analog input is not part of this reset: a value applied through setInput() stays in place.
  clc_ = vadc::clc::DISR.mask() | vadc::clc::DISS.mask();  // module off
  globcfg_ = 0;
  brssel_[0] = brssel_[1] = 0;
  brsctrl_ = brsmr_ = 0;
  arbcfg_ = 0;
  arbpr_ = 0;
  calUntil_ = 0;
  scanStart_ = kNever;
}

void Vadc::setInput(uint16_t value, Ps t) {
  // The old value is kept because RES0 goes on showing it until one conversion time has passed.
  // The new value is cut to 12 bits.
  prevInput_ = input_;
  input_ = value & 0xFFF;
  inputChanged_ = t;
  chip_.schedule(t + conversionPs, [] {});  // RES0 changes then (pure reads)
}

// All conditions must hold together. Firmware may set them in any order, since checkStart() tests
// them again after each handled register write.
bool Vadc::scanning() const {
  using namespace vadc;
  return !clc::DISR.in(clc_) && arbcfg::ANONC.get(arbcfg_) == arbcfg::kAnoncNormal && arbpr::ASEN2.in(arbpr_) &&
         brsmr::ENGT.get(brsmr_) == brsmr::kEngtOn && brssel::chsel(kScanChannel).in(brssel_[1]);
}

void Vadc::checkStart(Ps t) {
  // The start time is recorded once, so unrelated writes do not restart a running scan. A scan
  // requested during calibration begins when calibration ends.
  if (scanStart_ == kNever && scanning()) {
    scanStart_ = std::max(t, calUntil_);
    chip_.schedule(scanStart_ + conversionPs, [] {});  // first result (pure reads)
  }
  // Losing any condition forgets the start, so the next scan again needs a full conversion before
  // RES0 is valid.
  if (!scanning()) scanStart_ = kNever;
}

bool Vadc::readReg(uint32_t off, uint32_t& v, Ps t) {
  switch (off) {
    case kClc: v = clc_; return true;
    case kId: v = vadc::kIdValue; return true;
    case kGlobcfg: v = globcfg_ & ~vadc::globcfg::SUCAL.mask(); return true;
    case kBrssel0: v = brssel_[0]; return true;
    case kBrssel1: v = brssel_[1]; return true;
    case kBrsctrl: v = brsctrl_; return true;
    case kBrsmr: v = brsmr_; return true;
    case kG1Arbcfg: v = arbcfg_ | (t < calUntil_ ? vadc::arbcfg::CAL.mask() : 0); return true;
    case kG1Arbpr: v = arbpr_; return true;
    case kG1Res0: {
      v = 0;
      // Nothing is stored per conversion: validity and value both follow from the read time, and
      // reading does not clear the valid flag.
      if (scanStart_ != kNever && t >= scanStart_ + conversionPs) {
        uint16_t value = t >= inputChanged_ + conversionPs ? input_ : prevInput_;
        v = vadc::res::VF.mask() | vadc::res::CHNR.put(vadc::kScanChannel) | vadc::res::RESULT.put(value);
      }
      return true;
    }
    default:
      // The remaining result registers read 0, so their valid flag is never set.
      if (off > kG1Res0 && off < kG1Res0 + 4 * vadc::kResCount) {
        v = 0;
        return true;
      }
      return false;
  }
}

bool Vadc::writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) {
  switch (off) {
    case kClc:
      clc_ = merge(clc_, v, mask) & vadc::clc::DISR.mask();
      if (clc_) clc_ |= vadc::clc::DISS.mask();  // DISS follows DISR at once
      break;
    case kGlobcfg:
      globcfg_ = merge(globcfg_, v, mask);
      // Tests the written bits, not the merged value, because SUCAL stays in globcfg_ and a later
      // write to another byte would otherwise restart calibration.
      if (vadc::globcfg::SUCAL.in(v & mask)) {
        calUntil_ = t + calibrationPs;
        chip_.schedule(calUntil_, [] {});
      }
      break;
    case kBrssel0: brssel_[0] = merge(brssel_[0], v, mask); break;
    case kBrssel1: brssel_[1] = merge(brssel_[1], v, mask); break;
    case kBrsctrl: brsctrl_ = merge(brsctrl_, v, mask); break;
    case kBrsmr: brsmr_ = merge(brsmr_, v, mask) & ~vadc::brsmr::LDEV.mask(); break;  // LDEV reads 0
    // CAL is a status bit that readReg() derives from calUntil_, so a written value is dropped.
    case kG1Arbcfg: arbcfg_ = merge(arbcfg_, v, mask) & ~vadc::arbcfg::CAL.mask(); break;
    case kG1Arbpr: arbpr_ = merge(arbpr_, v, mask); break;
    default: return false;
  }
  checkStart(t);
  return true;
}

}  // namespace twin::xmc1300
