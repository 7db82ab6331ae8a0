// 4. The core's system control space: SysTick, NVIC and SCB, decoded with the
// names of scs_regs.h. It is a bus device the memory map always puts at
// 0xE000E000, so the dispatch loop reaches it like any other device.
#include "cpu_impl.h"

namespace twin::core::impl {

using namespace scs;

// --- the device ----------------------------------------------------------------
bool ScsDevice::read(uint32_t addr, unsigned size, uint32_t& value, uint64_t) {
  uint32_t word = 0;
  if (!cpu_.scsRead(addr & ~3u, word)) return false;
  value = word >> (8 * (addr & 3));
  if (size == 1) value &= 0xFF;
  if (size == 2) value &= 0xFFFF;
  return true;
}

bool ScsDevice::write(uint32_t addr, unsigned size, uint32_t value, uint64_t) {
  return cpu_.scsWrite(addr, size, value);
}

bool ScsDevice::readIsPure(uint32_t addr) const {
  switch (addr & ~3u) {
    case kSysTickCvr: return false;
    // COUNTFLAG set now, or set by the zero that scsRead is about to account.
    case kSysTickCsr: return !((cpu_.stCsr_ & kCsrCountFlag) || cpu_.stNext_ <= cpu_.cyc_);
    default: return true;
  }
}

bool ScsDevice::debugRead(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
  cpu_.sysTickEvents();  // COUNTFLAG as the firmware would find it now
  uint32_t countFlag = cpu_.stCsr_ & kCsrCountFlag;
  bool ok = read(addr, size, value, cycle);
  cpu_.stCsr_ |= countFlag;
  return ok;
}

// --- SysTick -------------------------------------------------------------------
uint32_t CpuImpl::sysTickValue() const {
  if (!(stCsr_ & kCsrEnable)) return stValue_;
  uint64_t k = cyc_ - stBase_;
  if (k <= stValue_) return static_cast<uint32_t>(stValue_ - k);
  if (stRvr_ == 0) return 0;
  uint64_t j = (k - stValue_ - 1) % (uint64_t{stRvr_} + 1);
  return static_cast<uint32_t>(stRvr_ - j);
}

// Restart the lazy count at the current cycle with the given value.
void CpuImpl::sysTickRebase(uint32_t value) {
  stValue_ = value;
  stBase_ = cyc_;
  sysTickSchedule();
}

void CpuImpl::sysTickSchedule() {
  if (!(stCsr_ & kCsrEnable)) {
    stNext_ = kNever;
  } else if (stValue_ > 0) {
    stNext_ = stBase_ + stValue_;
  } else if (stRvr_ > 0) {
    stNext_ = stBase_ + 1 + stRvr_;
  } else {
    stNext_ = kNever;
  }
  if (inRun_ && stNext_ < limit_) limit_ = stNext_;
}

// The counter reached zero at stNext_ (possibly several times).
void CpuImpl::sysTickEvents() {
  while (stNext_ <= cyc_) {
    stCsr_ |= kCsrCountFlag;
    if (stCsr_ & kCsrTickInt) {
      pending_ |= uint64_t{1} << kSysTick;
      attend();
    }
    forgetIdle();
    // From zero the next clock reloads RVR; the next zero is RVR+1 later.
    stBase_ = stNext_;
    stValue_ = 0;
    stNext_ = stRvr_ ? stNext_ + 1 + stRvr_ : kNever;
  }
}

// --- register reads and writes -------------------------------------------------
// Which reads are pure for the idle fast-forward is ScsDevice::readIsPure's
// business; here only the values.
bool CpuImpl::scsRead(uint32_t addr, uint32_t& v) {
  sysTickEvents();
  v = 0;
  // The NVIC banks: 32 interrupts, so only each bank's first word is there.
  if (inBank(addr, kNvicIser)) {
    v = addr == kNvicIser ? iser_ : 0;
  } else if (inBank(addr, kNvicIcer)) {
    v = addr == kNvicIcer ? iser_ : 0;
  } else if (inBank(addr, kNvicIspr)) {
    v = addr == kNvicIspr ? static_cast<uint32_t>(pending_ >> kIrq0) : 0;
  } else if (inBank(addr, kNvicIcpr)) {
    v = addr == kNvicIcpr ? static_cast<uint32_t>(pending_ >> kIrq0) : 0;
  } else if (addr >= kNvicIpr && addr < kNvicIpr + kNvicIprSize) {
    unsigned base = addr - kNvicIpr;
    for (unsigned i = 0; i < 4; ++i) v |= uint32_t{irqPrio_[base + i]} << (8 * i + kPrioShift);
  } else {
    switch (addr) {
      case kSysTickCsr:  // COUNTFLAG clears on read
        v = stCsr_;
        stCsr_ &= ~kCsrCountFlag;
        break;
      case kSysTickRvr: v = stRvr_; break;
      case kSysTickCvr: v = sysTickValue(); break;
      case kSysTickCalib: v = calib_; break;
      case kCpuid: v = kCpuidM0r0p0; break;
      case kIcsr: {
        int prio;
        unsigned e = pendingException(&prio);
        v = ipsr_ | (e << kIcsrVectPendingShift);
        if (pending_ & (uint64_t{0xFFFFFFFF} << kIrq0)) v |= kIcsrIsrPending;
        if (pending_ & (uint64_t{1} << kSysTick)) v |= kIcsrPendStSet;
        if (pending_ & (uint64_t{1} << kPendSv)) v |= kIcsrPendSvSet;
        if (pending_ & (uint64_t{1} << kNmi)) v |= kIcsrNmiPendSet;
        break;
      }
      case kAircr: v = kAircrVectKeyStat; break;
      case kScr: v = scr_; break;
      case kCcr: v = kCcrValue; break;  // read-only on the M0
      case kShpr2: v = uint32_t{svcPrio_} << kShpr2SvcShift; break;
      case kShpr3:
        v = (uint32_t{pendSvPrio_} << kShpr3PendSvShift) | (uint32_t{sysTickPrio_} << kShpr3SysTickShift);
        break;
      default: break;  // reserved and debug registers read as zero
    }
  }
  return true;
}

bool CpuImpl::scsWrite(uint32_t addr, unsigned size, uint32_t value) {
  sysTickEvents();
  attend();  // enables, pends and priorities may let an exception in
  uint32_t word = addr & ~3u;
  // Narrow writes: only the priority registers take bytes meaningfully.
  const bool prioWord = (word >= kNvicIpr && word < kNvicIpr + kNvicIprSize) || word == kShpr2 || word == kShpr3;
  if (size != 4 && !prioWord) value <<= 8 * (addr & 3);
  if (word == kNvicIser) {
    iser_ |= value;
  } else if (word == kNvicIcer) {
    iser_ &= ~value;
  } else if (word == kNvicIspr) {
    pending_ |= uint64_t{value} << kIrq0;
  } else if (word == kNvicIcpr) {
    pending_ &= ~(uint64_t{value} << kIrq0);
  } else if (word >= kNvicIpr && word < kNvicIpr + kNvicIprSize) {
    unsigned base = word - kNvicIpr;
    for (unsigned i = 0; i < 4; ++i) {
      unsigned byteAddr = word + i;
      if (size == 4) {
        irqPrio_[base + i] = (value >> (8 * i + kPrioShift)) & kPrioMask;
      } else if (byteAddr >= addr && byteAddr < addr + size) {
        irqPrio_[base + i] = (value >> (8 * (byteAddr - addr) + kPrioShift)) & kPrioMask;
      }
    }
  } else {
    uint32_t full = value;
    if (size != 4 && (word == kShpr2 || word == kShpr3)) {
      uint32_t old = 0;
      scsRead(word, old);
      uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << (8 * (addr & 3));
      full = (old & ~mask) | ((value << (8 * (addr & 3))) & mask);
    }
    switch (word) {
      case kSysTickCsr: {
        uint32_t cur = sysTickValue();
        stCsr_ = (stCsr_ & kCsrCountFlag) | (full & kCsrWritable);
        sysTickRebase(cur);
        break;
      }
      case kSysTickRvr: {
        uint32_t cur = sysTickValue();
        stRvr_ = full & kRvrReload;
        sysTickRebase(cur);
        break;
      }
      case kSysTickCvr:  // any write clears the counter and COUNTFLAG
        stCsr_ &= ~kCsrCountFlag;
        sysTickRebase(0);
        break;
      case kIcsr:
        if (full & kIcsrNmiPendSet) pending_ |= uint64_t{1} << kNmi;
        if (full & kIcsrPendSvSet) pending_ |= uint64_t{1} << kPendSv;
        if (full & kIcsrPendSvClr) pending_ &= ~(uint64_t{1} << kPendSv);
        if (full & kIcsrPendStSet) pending_ |= uint64_t{1} << kSysTick;
        if (full & kIcsrPendStClr) pending_ &= ~(uint64_t{1} << kSysTick);
        break;
      case kAircr:
        if ((full >> kAircrVectKeyShift) == kAircrVectKey && (full & kAircrSysResetReq)) resetRequested_ = true;
        break;
      case kScr: scr_ = full & kScrWritable; break;
      case kShpr2: svcPrio_ = (full >> kShpr2SvcShift) & kPrioMask; break;
      case kShpr3:
        pendSvPrio_ = (full >> kShpr3PendSvShift) & kPrioMask;
        sysTickPrio_ = (full >> kShpr3SysTickShift) & kPrioMask;
        break;
      default: break;  // read-only and reserved registers ignore writes
    }
  }
  return true;
}

}  // namespace twin::core::impl
