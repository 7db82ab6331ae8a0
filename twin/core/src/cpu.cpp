// ARMv6-M (Cortex-M0) interpreter: Thumb decode table, exception model,
// NVIC, SCB, SysTick and semihosting, in one file so it reads in one sitting.
//
// Layout of this file:
//   1. CpuImpl: the architectural state and the helpers every handler uses
//      (memory access, flags, branches, faults).
//   2. Instruction handlers, one per encoding group, and the 64K-entry table
//      that maps every 16-bit opcode to its handler's number (kHandlers).
//   3. The exception model: priorities, entry, return, lock-up, sleep.
//   4. The system control space: NVIC, SCB, SysTick.
//   5. Semihosting.
//   6. run(): the dispatch loop, events and idle fast-forward.
//
// Timing: every instruction costs its Cortex-M0 cycle count plus the wait
// states of the region it was fetched from (charged once per instruction,
// 32-bit BL included) and of each data access it makes.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "memory_map.h"
#include "twin/core/cpu.h"

namespace twin::core {
namespace {

constexpr uint64_t kNever = ~uint64_t{0};

// Exception numbers.
constexpr unsigned kReset = 1, kNmi = 2, kHardFault = 3, kSvc = 11, kPendSv = 14, kSysTick = 15;
constexpr unsigned kIrq0 = 16;
constexpr unsigned kNumExceptions = 48;

// Priority levels: the M0 implements bits 7:6 only, kept here as 0..3.
// Thread mode with nothing active runs at kThreadPriority.
constexpr int kThreadPriority = 4;

constexpr uint32_t kExcReturnMask = 0xFFFFFFF0;

// Cycle costs (Cortex-M0 TRM): the dispatch loop charges 1 per instruction,
// handlers add the rest.
constexpr unsigned kExceptionEntryCycles = 16;
constexpr unsigned kExceptionReturnCycles = 16;

// Default SysTick CALIB: no reference clock, TENMS unknown. The chip model
// sets its own value with setSysTickCalib().
constexpr uint32_t kDefaultCalib = 0x80000000;
constexpr uint32_t kCpuIdM0r0p0 = 0x410CC200;

class CpuImpl;
using Handler = void (*)(CpuImpl&, uint32_t op);
// The decode table: opcode -> handler number (see kHandlers).
const std::array<uint8_t, 65536>& decodeTable();

// The core's system control space as a bus device.
class ScsDevice final : public Device {
 public:
  explicit ScsDevice(CpuImpl& cpu) : cpu_(cpu) {}
  bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) override;
  bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) override;
  // scsRead itself marks the reads that are not pure (see there).
  bool readIsPure(uint32_t) const override { return true; }
  // A debugger's read leaves SysTick's COUNTFLAG as it was.
  bool debugRead(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) override;

 private:
  CpuImpl& cpu_;
};

// ---------------------------------------------------------------------------
// 1. State and helpers
// ---------------------------------------------------------------------------
class CpuImpl final : public Cpu {
 public:
  CpuImpl() : scsDev_(*this), map_(&scsDev_), table_(decodeTable()) {
    map_.onChange(&fSize_);  // a new mapping or wait-state change drops the fetch window
    resetState();
  }

  // --- Cpu interface -------------------------------------------------------
  Bus& bus() override { return map_; }
  void reset() override;
  StopReason run(uint64_t deadline) override;
  void limitRun(uint64_t deadline) override {
    if (inRun_ && deadline < deadline_) {
      deadline_ = deadline;
      if (deadline < limit_) limit_ = deadline;
    }
  }
  void stop() override {
    if (inRun_) {
      stopRequested_ = true;
      attend();
    }
  }
  void setFastForward(bool on) override {
    fastForward_ = on;
    ffValid_ = false;
  }
  uint64_t cycles() const override { return cyc_; }
  void addCycles(uint64_t n) override {
    cyc_ += n;
    ffValid_ = false;
  }
  void setIrqPending(unsigned irq) override {
    if (irq >= 32) return;
    pending_ |= uint64_t{1} << (kIrq0 + irq);
    attend();
  }
  bool irqEnabled(unsigned irq) const override { return irq < 32 && ((iser_ >> irq) & 1); }
  bool irqPending(unsigned irq) const override {
    return irq < 32 && ((pending_ >> (kIrq0 + irq)) & 1);
  }
  uint32_t reg(unsigned n) const override { return n < 16 ? r_[n] : 0; }
  void setReg(unsigned n, uint32_t value) override {
    if (n == 13) value &= ~3u;
    if (n == 15) value &= ~1u;
    if (n < 16) r_[n] = value;
    ffValid_ = false;
  }
  uint32_t xpsr() const override {
    return (uint32_t{flagN()} << 31) | (uint32_t{flagZ()} << 30) | (uint32_t{cf_} << 29) |
           (uint32_t{vf_} << 28) | (uint32_t{tbit_} << 24) | ipsr_;
  }
  uint32_t msp() const override { return usingPsp() ? otherSp_ : r_[13]; }
  uint32_t psp() const override { return usingPsp() ? r_[13] : otherSp_; }
  uint32_t control() const override { return spsel_ ? 2u : 0u; }
  bool primask() const override { return primask_; }
  unsigned ipsr() const override { return ipsr_; }
  bool lockedUp() const override { return lockedUp_; }
  void setBkptHook(std::function<BkptAction(Cpu&, uint8_t)> hook) override {
    bkptHook_ = std::move(hook);
  }
  void enableSemihosting(std::function<void(const std::string&)> output) override {
    semihost_ = std::move(output);
  }
  int exitStatus() const override { return exitStatus_; }
  uint32_t lastBusError() const override { return lastBusError_; }
  uint64_t instructions() const override { return icount_; }
  bool sleeping() const override { return sleeping_; }
  void setSysTickCalib(uint32_t value) override { calib_ = value; }
  uint64_t fastForwardedCycles() const override { return ffSkipped_; }
  uint64_t busErrorCount() const override { return busErrors_; }
  uint32_t sysTickCsr() const override { return stCsr_; }
  void setApsr(uint32_t v) override {
    setFlags(v);
    ffValid_ = false;
  }

  // --- debugging (section 7) -------------------------------------------------
  void requestHalt() override { haltRequest_.store(true, std::memory_order_relaxed); }
  void cancelHaltRequest() override { haltRequest_.store(false, std::memory_order_relaxed); }
  StopReason step() override;
  DebugEvent debugEvent() const override { return debugEvent_; }
  bool setSoftBreakpoint(uint32_t addr, bool on) override;
  bool setHardBreakpoint(uint32_t addr, bool on) override;
  bool setWatchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool on) override;
  void clearDebugPoints() override;
  uint32_t debugRead(uint32_t addr, uint8_t* buf, uint32_t len) override;
  uint32_t debugWrite(uint32_t addr, const uint8_t* buf, uint32_t len) override;
  void setXpsr(uint32_t v) override {
    setFlags(v);
    if (((v >> 24) & 1) != tbit_) {
      tbit_ = (v >> 24) & 1;
      attend();  // a cleared T bit faults the next instruction
    }
    ffValid_ = false;
  }
  void setMsp(uint32_t v) override {
    (usingPsp() ? otherSp_ : r_[13]) = v & ~3u;
    ffValid_ = false;
  }
  void setPsp(uint32_t v) override {
    (usingPsp() ? r_[13] : otherSp_) = v & ~3u;
    ffValid_ = false;
  }
  void setPrimask(bool on) override {
    primask_ = on;
    ffValid_ = false;
    attend();  // an interrupt may be due now
  }
  void setControl(uint32_t v) override {
    bool sel = (v >> 1) & 1;
    if (ipsr_ == 0 && sel != spsel_) {
      std::swap(r_[13], otherSp_);
      spsel_ = sel;
    }
    ffValid_ = false;
  }

  // --- state (public to the handlers in this file) -------------------------
  uint32_t r_[16] = {};
  // While an instruction executes, r_[15] holds its address + 2 (32-bit ones
  // included, until they finish), so the address itself is r_[15] - 2.
  uint32_t curPc() const { return r_[15] - 2; }
  // N and Z are kept as the last result (N = bit 31, Z = result == 0) so that
  // flag-setting instructions store without computing.
  uint32_t nRes_ = 0, zRes_ = 1;
  uint8_t cf_ = 0, vf_ = 0;
  bool flagN() const { return nRes_ >> 31; }
  bool flagZ() const { return zRes_ == 0; }
  void setFlags(uint32_t psr) {
    nRes_ = psr & 0x80000000u;
    zRes_ = (psr >> 30) & 1 ? 0 : 1;
    cf_ = (psr >> 29) & 1;
    vf_ = (psr >> 28) & 1;
  }
  bool tbit_ = true;
  unsigned ipsr_ = 0;
  bool spsel_ = false;
  bool primask_ = false;
  uint32_t otherSp_ = 0;  // the stack pointer not in r_[13]
  bool eventReg_ = false;
  bool sleeping_ = false;
  bool sleepIsWfe_ = false;

  uint64_t cyc_ = 0;
  uint64_t icount_ = 0;
  uint64_t deadline_ = 0;
  uint64_t limit_ = 0;
  bool inRun_ = false;
  bool attention_ = false;  // set through attend(): service() runs at the next boundary
  bool stopRequested_ = false;
  bool resetRequested_ = false;
  bool exited_ = false;
  bool lockedUp_ = false;
  uint64_t busErrors_ = 0;
  int exitStatus_ = 0;
  uint32_t lastBusError_ = 0;

  // Exceptions: bit n = exception number n.
  uint64_t pending_ = 0;
  uint64_t active_ = 0;
  uint32_t iser_ = 0;
  uint8_t irqPrio_[32] = {};  // IPR bits 7:6 >> 6
  uint8_t svcPrio_ = 0, pendSvPrio_ = 0, sysTickPrio_ = 0;
  uint32_t scr_ = 0;

  // SysTick, kept lazily: value at stBase_ is stValue_, counting down one per
  // cycle while enabled; stNext_ is the cycle at which it next reaches zero.
  uint32_t stCsr_ = 0;  // ENABLE, TICKINT, CLKSOURCE, COUNTFLAG
  uint32_t stRvr_ = 0;
  uint32_t stValue_ = 0;
  uint64_t stBase_ = 0;
  uint64_t stNext_ = kNever;
  uint32_t calib_ = kDefaultCalib;

  // Fetch window: [fBase_, fBase_ + fSize_) is plain memory at fPtr_.
  uint32_t fBase_ = 0, fSize_ = 0;
  const uint8_t* fPtr_ = nullptr;
  unsigned fWs_ = 0;
  unsigned fCost_ = 1;  // 1 + fWs_: what the dispatch loop charges per fetch

  // Fast-forward of idle loops.
  bool fastForward_ = false;
  bool ffValid_ = false;
  bool ffDirty_ = false;  // a store or side-effecting read since the snapshot
  uint32_t ffRegs_[16] = {};
  uint32_t ffPsr_ = 0, ffOtherSp_ = 0;
  uint8_t ffMisc_ = 0;
  uint64_t ffCyc_ = 0, ffIcount_ = 0;
  uint64_t ffSkipped_ = 0;

  std::function<BkptAction(Cpu&, uint8_t)> bkptHook_;
  std::function<void(const std::string&)> semihost_;

  // Debugging (section 7). The hot loop never looks at these: a hardware
  // breakpoint is kept out of every fetch window (so reaching it is a window
  // miss, where hwCount_ is checked), watched pages send data accesses to the
  // slow paths, and a soft breakpoint is a BKPT.
  std::atomic<bool> haltRequest_{false};
  DebugEvent debugEvent_;
  struct SoftBreakpoint {
    uint32_t addr;
    uint16_t original;
  };
  std::vector<SoftBreakpoint> softBps_;
  uint32_t hwBps_[kHardBreakpoints] = {};
  unsigned hwCount_ = 0;
  uint32_t stepFrom_ = 0;
  bool stepArmed_ = false;
  struct Watch {
    uint32_t addr, len;
    WatchKind kind;
  };
  Watch watches_[kWatchpoints] = {};
  unsigned watchCount_ = 0;
  __attribute__((noinline, cold)) bool hwBreakAt(uint32_t pc);
  __attribute__((noinline, cold)) void clipFetchWindow(uint32_t pc);
  __attribute__((noinline, cold)) void watchCheck(uint32_t a, unsigned size, bool isWrite);
  __attribute__((noinline, cold)) void haltRequested();
  void debugStop(DebugEvent::Kind kind, uint32_t addr, WatchKind watch = WatchKind::Write) {
    if (debugEvent_.kind == DebugEvent::Kind::None) debugEvent_ = DebugEvent{kind, addr, watch};
    stopRequested_ = true;
    attend();
  }
  void updateWatchOverlay();

  ScsDevice scsDev_;
  MemoryMap map_;
  const std::array<uint8_t, 65536>& table_;
  inline void dispatch(uint32_t op);

  bool usingPsp() const { return ipsr_ == 0 && spsel_; }
  // Something needs the boundary work in service(); zeroing the limit ends
  // the dispatch loop without a per-instruction check.
  void attend() {
    attention_ = true;
    limit_ = 0;
  }

  // --- faults ---------------------------------------------------------------
  // A synchronous fault of the current instruction: HardFault, or lock-up
  // when HardFault (or NMI) is already running.
  __attribute__((noinline, cold)) void fault() { faultAt(curPc()); }
  __attribute__((noinline, cold)) void faultAt(uint32_t pc) {
    r_[15] = pc;
    if (executionPriority() < 0) {
      enterLockup();
      return;
    }
    pending_ |= uint64_t{1} << kHardFault;
    attend();
  }
  __attribute__((noinline, cold)) void busError(uint32_t addr) {
    lastBusError_ = addr;
    ++busErrors_;
    fault();
  }
  void enterLockup() {
    lockedUp_ = true;
    attend();
  }

  // --- memory ---------------------------------------------------------------
  // Every access happens exactly once; a refused one faults the instruction.
  template <unsigned Size>
  __attribute__((always_inline)) bool load(uint32_t a, uint32_t& v) {
    if (__builtin_expect(a & (Size - 1), 0)) {
      fault();
      return false;
    }
    const Region* r = map_.find(a);
    if (__builtin_expect(r && r->data, 1)) {
      const uint8_t* p = r->data + (a - r->base);
      if constexpr (Size == 4) {
        uint32_t x;
        std::memcpy(&x, p, 4);
        v = x;
      } else if constexpr (Size == 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        v = x;
      } else {
        v = *p;
      }
      cyc_ += r->waitStates;
      return true;
    }
    return loadDevice<Size>(a, r, v);
  }
  // Loads straight into a register: the device path is a tail call, so the
  // handlers stay free of spills.
  template <unsigned Size>
  __attribute__((always_inline)) void loadTo(uint32_t a, uint32_t* dst) {
    if (__builtin_expect(a & (Size - 1), 0)) return fault();
    const Region* r = map_.find(a);
    if (__builtin_expect(r && r->data, 1)) {
      const uint8_t* p = r->data + (a - r->base);
      if constexpr (Size == 4) {
        std::memcpy(dst, p, 4);
      } else if constexpr (Size == 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        *dst = x;
      } else {
        *dst = *p;
      }
      cyc_ += r->waitStates;
      return;
    }
    return loadDeviceTo<Size>(a, r, dst);
  }
  template <unsigned Size>
  __attribute__((noinline)) void loadDeviceTo(uint32_t a, const Region* r, uint32_t* dst) {
    uint32_t v;
    if (loadDevice<Size>(a, r, v)) *dst = v;
  }
  template <unsigned Size>
  __attribute__((noinline)) bool loadDevice(uint32_t a, const Region* r, uint32_t& v) {
    if (__builtin_expect(r == map_.watchRegion(), 0)) return loadWatched<Size>(a, v);
    if (r && r->dev) {
      if (fastForward_ && !r->dev->readIsPure(a)) ffDirty_ = true;
      uint32_t x = 0;
      if (r->dev->read(a, Size, x, cyc_)) {
        if constexpr (Size == 1) x &= 0xFF;
        if constexpr (Size == 2) x &= 0xFFFF;
        v = x;
        cyc_ += r->waitStates;
        return true;
      }
    }
    busError(a);
    return false;
  }

  // A data access to a watched page: the access as it would be, then the
  // comparators.
  template <unsigned Size>
  __attribute__((noinline, cold)) bool loadWatched(uint32_t a, uint32_t& v) {
    const Region* r = map_.findUnwatched(a);
    bool ok;
    if (r && r->data) {
      uint32_t x = 0;
      std::memcpy(&x, r->data + (a - r->base), Size);
      v = x;
      cyc_ += r->waitStates;
      ok = true;
    } else {
      ok = loadDevice<Size>(a, r, v);
    }
    if (ok) watchCheck(a, Size, false);
    return ok;
  }

  template <unsigned Size>
  __attribute__((always_inline)) bool store(uint32_t a, uint32_t v) {
    if (__builtin_expect(a & (Size - 1), 0)) {
      fault();
      return false;
    }
    ffDirty_ = true;
    const Region* r = map_.find(a);
    if (__builtin_expect(r && r->data && r->writes == WriteRule::Allow, 1)) {
      uint8_t* p = r->data + (a - r->base);
      if constexpr (Size == 4) {
        std::memcpy(p, &v, 4);
      } else if constexpr (Size == 2) {
        uint16_t x = static_cast<uint16_t>(v);
        std::memcpy(p, &x, 2);
      } else {
        *p = static_cast<uint8_t>(v);
      }
      cyc_ += r->waitStates;
      return true;
    }
    return storeSlow<Size>(a, r, v);
  }
  template <unsigned Size>
  __attribute__((noinline)) bool storeSlow(uint32_t a, const Region* r, uint32_t v) {
    if (__builtin_expect(r == map_.watchRegion(), 0)) {
      bool ok = storeSlow<Size>(a, map_.findUnwatched(a), v);
      if (ok) watchCheck(a, Size, true);
      return ok;
    }
    if (r && r->data) {
      if (r->writes == WriteRule::Allow) {
        uint8_t* p = r->data + (a - r->base);
        if constexpr (Size == 4) {
          std::memcpy(p, &v, 4);
        } else if constexpr (Size == 2) {
          uint16_t x = static_cast<uint16_t>(v);
          std::memcpy(p, &x, 2);
        } else {
          *p = static_cast<uint8_t>(v);
        }
      } else if (r->writes == WriteRule::Fault) {
        busError(a);
        return false;
      }
      cyc_ += r->waitStates;
      return true;
    }
    if (r && r->dev) {
      if constexpr (Size == 1) v &= 0xFF;
      if constexpr (Size == 2) v &= 0xFFFF;
      if (r->dev->write(a, Size, v, cyc_)) {
        cyc_ += r->waitStates;
        return true;
      }
    }
    busError(a);
    return false;
  }

  // Reads for the core's own use (vectors, semihosting blocks): no cycles,
  // no fault taken here.
  bool peek32(uint32_t a, uint32_t& v) {
    if (a & 3) return false;
    const Region* r = map_.findUnwatched(a);
    if (r && r->data) {
      std::memcpy(&v, r->data + (a - r->base), 4);
      return true;
    }
    if (r && r->dev) return r->dev->read(a, 4, v, cyc_);
    return false;
  }
  bool peek8(uint32_t a, uint8_t& v) {
    const Region* r = map_.findUnwatched(a);
    if (r && r->data) {
      v = r->data[a - r->base];
      return true;
    }
    uint32_t x = 0;
    if (r && r->dev && r->dev->read(a, 1, x, cyc_)) {
      v = static_cast<uint8_t>(x);
      return true;
    }
    return false;
  }

  // Sets up the fetch window for pc; false (and a fault taken) if pc cannot
  // be fetched from plain memory. Device fetches go through fetchDevice.
  bool refetch(uint32_t pc) {
    const Region* e = map_.pageEntry(pc);
    if (e && !map_.isMixed(e) && e->data) {
      // Extend over following pages that belong to the same region.
      uint32_t start = pc & ~((1u << MemoryMap::kPageBits) - 1);
      uint64_t end = uint64_t{start} + (1u << MemoryMap::kPageBits);
      while (end < e->end && map_.pageEntry(static_cast<uint32_t>(end)) == e)
        end += 1u << MemoryMap::kPageBits;
      uint32_t lo = pc & ~((1u << MemoryMap::kPageBits) - 1);
      while (lo > e->base && map_.pageEntry(lo - 1) == e) lo -= 1u << MemoryMap::kPageBits;
      fBase_ = lo;
      fSize_ = static_cast<uint32_t>(end - lo);
      fPtr_ = e->data + (lo - e->base);
      fWs_ = e->waitStates;
      fCost_ = 1 + fWs_;
      if (__builtin_expect(hwCount_ != 0, 0)) clipFetchWindow(pc);
      return true;
    }
    const Region* r = map_.findUnwatched(pc);
    if (r && r->data) {
      // Mixed page: a window of one instruction.
      fBase_ = pc;
      fSize_ = 2;
      fPtr_ = r->data + (pc - r->base);
      fWs_ = r->waitStates;
      fCost_ = 1 + fWs_;
      return true;
    }
    fSize_ = 0;
    return false;
  }
  bool fetch16(uint32_t pc, uint32_t& op) {
    if (pc - fBase_ >= fSize_) {
      if (!refetch(pc)) return fetchDevice(pc, op);
    }
    uint16_t x;
    std::memcpy(&x, fPtr_ + (pc - fBase_), 2);
    op = x;
    return true;
  }
  bool fetchDevice(uint32_t pc, uint32_t& op) {
    const Region* r = map_.findUnwatched(pc);
    uint32_t x = 0;
    if (r && r->dev && pc < 0xE0000000u) {
      if (fastForward_ && !r->dev->readIsPure(pc)) ffDirty_ = true;
      if (r->dev->read(pc, 2, x, cyc_)) {
        op = x & 0xFFFF;
        fWs_ = r->waitStates;
        fCost_ = 1 + fWs_;
        return true;
      }
    }
    return false;
  }

  // --- flags and ALU ----------------------------------------------------------
  void setNZ(uint32_t v) {
    nRes_ = v;
    zRes_ = v;
  }
  uint32_t addWithCarry(uint32_t x, uint32_t y, uint32_t carry) {
    uint64_t u = uint64_t{x} + y + carry;
    uint32_t res = static_cast<uint32_t>(u);
    setNZ(res);
    cf_ = static_cast<uint8_t>(u >> 32);
    vf_ = static_cast<uint8_t>(((x ^ res) & (y ^ res)) >> 31);
    return res;
  }
  __attribute__((always_inline)) bool condition(unsigned cond) const {
    const bool nf_ = flagN(), zf_ = flagZ();
    switch (cond) {
      case 0x0: return zf_;
      case 0x1: return !zf_;
      case 0x2: return cf_;
      case 0x3: return !cf_;
      case 0x4: return nf_;
      case 0x5: return !nf_;
      case 0x6: return vf_;
      case 0x7: return !vf_;
      case 0x8: return cf_ && !zf_;
      case 0x9: return !cf_ || zf_;
      case 0xA: return nf_ == vf_;
      case 0xB: return nf_ != vf_;
      case 0xC: return !zf_ && nf_ == vf_;
      case 0xD: return zf_ || nf_ != vf_;
      default: return true;
    }
  }
  // Register read as an operand: PC reads as this instruction + 4.
  uint32_t rget(unsigned n) const { return n == 15 ? r_[15] + 2 : r_[n]; }

  // --- branches ---------------------------------------------------------------
  // A taken branch; backward ones are where idle loops are caught.
  void branchTo(uint32_t target) {
    uint32_t cur = curPc();
    r_[15] = target & ~1u;
    if (fastForward_ && target <= cur) idleCheck();
  }
  // BX, BLX, POP {pc}: interworking, exception return in handler mode.
  void bxWritePc(uint32_t target) {
    if (ipsr_ != 0 && (target & 0xF0000000u) == 0xF0000000u) {
      exceptionReturn(target);
      return;
    }
    if (!(target & 1)) {
      // Thumb bit cleared: the next instruction faults (INVSTATE).
      tbit_ = false;
      attend();
    }
    branchTo(target);
  }

  // --- exceptions (section 3) ----------------------------------------------
  int exceptionPriority(unsigned exc) const {
    switch (exc) {
      case kReset: return -3;
      case kNmi: return -2;
      case kHardFault: return -1;
      case kSvc: return svcPrio_;
      case kPendSv: return pendSvPrio_;
      case kSysTick: return sysTickPrio_;
      default: return exc >= kIrq0 ? irqPrio_[exc - kIrq0] : kThreadPriority;
    }
  }
  int activePriority() const {
    int p = kThreadPriority;
    for (uint64_t a = active_; a; a &= a - 1) p = std::min(p, exceptionPriority(__builtin_ctzll(a)));
    return p;
  }
  int executionPriority() const {
    int p = activePriority();
    if (primask_ && p > 0) p = 0;
    return p;
  }
  // Highest-priority pending and enabled exception, 0 if none.
  unsigned pendingException(int* prioOut) const {
    uint64_t cand = pending_ & ~(uint64_t{0xFFFFFFFF} << kIrq0);
    cand |= pending_ & (uint64_t{iser_} << kIrq0);
    unsigned best = 0;
    int bestPrio = kThreadPriority + 1;
    for (uint64_t c = cand; c; c &= c - 1) {
      unsigned e = __builtin_ctzll(c);
      int p = exceptionPriority(e);
      if (p < bestPrio) {
        bestPrio = p;
        best = e;
      }
    }
    if (prioOut) *prioOut = bestPrio;
    return best;
  }
  void takeException(unsigned exc);
  void exceptionReturn(uint32_t excReturn);
  bool wakeCondition() const;
  bool service();  // true: run() must stop

  // --- idle fast-forward (section 6) -------------------------------------------
  void idleCheck();
  uint8_t miscState() const {
    return static_cast<uint8_t>(tbit_ | (spsel_ << 1) | (primask_ << 2) | (eventReg_ << 3));
  }

  // --- system control space (section 4) ----------------------------------------
  bool scsRead(uint32_t addr, uint32_t& value);
  bool scsWrite(uint32_t addr, unsigned size, uint32_t value);
  uint32_t sysTickValue() const;
  void sysTickRebase(uint32_t value);
  void sysTickEvents();
  void sysTickSchedule();

  // --- semihosting (section 5) ----------------------------------------------
  void semihosting();
  void bkpt(uint8_t imm);

  void resetState();
};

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

// ---------------------------------------------------------------------------
// 2. Instruction handlers
// ---------------------------------------------------------------------------
// Field helpers.
inline unsigned bits(uint32_t op, unsigned hi, unsigned lo) { return (op >> lo) & ((1u << (hi - lo + 1)) - 1); }
inline uint32_t ror32(uint32_t x, unsigned n) { return n ? (x >> n) | (x << (32 - n)) : x; }

void opUndefined(CpuImpl& c, uint32_t) { c.fault(); }

// 000xx: LSLS/LSRS/ASRS Rd, Rm, #imm5
template <unsigned K>
void opShiftImm(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), m = bits(op, 5, 3), imm = bits(op, 10, 6);
  uint32_t x = c.r_[m], res;
  switch (K) {
    case 0:  // LSL; #0 is MOVS, carry unchanged
      if (imm == 0) {
        res = x;
      } else {
        c.cf_ = (x >> (32 - imm)) & 1;
        res = x << imm;
      }
      break;
    case 1:  // LSR; #0 means #32
      if (imm == 0) {
        c.cf_ = x >> 31;
        res = 0;
      } else {
        c.cf_ = (x >> (imm - 1)) & 1;
        res = x >> imm;
      }
      break;
    default:  // ASR; #0 means #32
      if (imm == 0) {
        c.cf_ = x >> 31;
        res = static_cast<uint32_t>(static_cast<int32_t>(x) >> 31);
      } else {
        c.cf_ = (x >> (imm - 1)) & 1;
        res = static_cast<uint32_t>(static_cast<int32_t>(x) >> imm);
      }
      break;
  }
  c.r_[d] = res;
  c.setNZ(res);
}

// 00011: ADDS/SUBS Rd, Rn, Rm and Rd, Rn, #imm3
template <unsigned K>
void opAddSub3(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), n = bits(op, 5, 3), f = bits(op, 8, 6);
  uint32_t y = (K & 2) ? f : c.r_[f];
  uint32_t x = c.r_[n];
  c.r_[d] = (K & 1) ? c.addWithCarry(x, ~y, 1) : c.addWithCarry(x, y, 0);
}

// 001xx: MOVS/CMP/ADDS/SUBS Rdn, #imm8
template <unsigned K>
void opImm8(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 10, 8);
  uint32_t imm = op & 0xFF;
  switch (K) {
    case 0: c.r_[d] = imm; c.setNZ(imm); break;
    case 1: c.addWithCarry(c.r_[d], ~imm, 1); break;
    case 2: c.r_[d] = c.addWithCarry(c.r_[d], imm, 0); break;
    default: c.r_[d] = c.addWithCarry(c.r_[d], ~imm, 1); break;
  }
}

// 010000: data processing, register operands
template <unsigned K>
void opDataProc(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), m = bits(op, 5, 3);
  uint32_t x = c.r_[d], y = c.r_[m], res;
  switch (K) {
    case 0x0: res = x & y; break;                                   // ANDS
    case 0x1: res = x ^ y; break;                                   // EORS
    case 0x2: {                                                     // LSLS
      unsigned s = y & 0xFF;
      if (s == 0) res = x;
      else if (s < 32) { c.cf_ = (x >> (32 - s)) & 1; res = x << s; }
      else if (s == 32) { c.cf_ = x & 1; res = 0; }
      else { c.cf_ = 0; res = 0; }
      break;
    }
    case 0x3: {                                                     // LSRS
      unsigned s = y & 0xFF;
      if (s == 0) res = x;
      else if (s < 32) { c.cf_ = (x >> (s - 1)) & 1; res = x >> s; }
      else if (s == 32) { c.cf_ = x >> 31; res = 0; }
      else { c.cf_ = 0; res = 0; }
      break;
    }
    case 0x4: {                                                     // ASRS
      unsigned s = y & 0xFF;
      if (s == 0) res = x;
      else if (s < 32) { c.cf_ = (x >> (s - 1)) & 1; res = static_cast<uint32_t>(static_cast<int32_t>(x) >> s); }
      else { c.cf_ = x >> 31; res = static_cast<uint32_t>(static_cast<int32_t>(x) >> 31); }
      break;
    }
    case 0x5: c.r_[d] = c.addWithCarry(x, y, c.cf_); return;       // ADCS
    case 0x6: c.r_[d] = c.addWithCarry(x, ~y, c.cf_); return;      // SBCS
    case 0x7: {                                                     // RORS
      unsigned s = y & 0xFF;
      if (s == 0) res = x;
      else { res = ror32(x, s & 31); c.cf_ = res >> 31; }
      break;
    }
    case 0x8: c.setNZ(x & y); return;                               // TST
    case 0x9: c.r_[d] = c.addWithCarry(~y, 0, 1); return;          // RSBS Rd, Rm, #0
    case 0xA: c.addWithCarry(x, ~y, 1); return;                    // CMP
    case 0xB: c.addWithCarry(x, y, 0); return;                     // CMN
    case 0xC: res = x | y; break;                                   // ORRS
    case 0xD: res = x * y; break;                                   // MULS (fast multiplier)
    case 0xE: res = x & ~y; break;                                  // BICS
    default: res = ~y; break;                                       // MVNS
  }
  c.r_[d] = res;
  c.setNZ(res);
}

// 010001 00: ADD Rdn, Rm (any registers, no flags)
void opAddHi(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0) | (bits(op, 7, 7) << 3), m = bits(op, 6, 3);
  uint32_t res = c.rget(d) + c.rget(m);
  if (d == 15) {
    c.cyc_ += 2;
    c.branchTo(res);
  } else if (d == 13) {
    c.r_[13] = res & ~3u;
  } else {
    c.r_[d] = res;
  }
}

// 010001 01: CMP Rn, Rm (high registers)
void opCmpHi(CpuImpl& c, uint32_t op) {
  unsigned n = bits(op, 2, 0) | (bits(op, 7, 7) << 3), m = bits(op, 6, 3);
  c.addWithCarry(c.rget(n), ~c.rget(m), 1);
}

// 010001 10: MOV Rd, Rm (no flags)
void opMovHi(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0) | (bits(op, 7, 7) << 3), m = bits(op, 6, 3);
  uint32_t v = c.rget(m);
  if (d == 15) {
    c.cyc_ += 2;
    c.branchTo(v);
  } else if (d == 13) {
    c.r_[13] = v & ~3u;
  } else {
    c.r_[d] = v;
  }
}

// 010001 11: BX Rm / BLX Rm
void opBx(CpuImpl& c, uint32_t op) {
  unsigned m = bits(op, 6, 3);
  uint32_t target = c.rget(m);
  c.cyc_ += 2;
  if (op & 0x80) {
    if (m == 15) return c.fault();
    c.r_[14] = c.r_[15] | 1;
  }
  c.bxWritePc(target);
}

// 01001: LDR Rt, [PC, #imm8*4]
void opLdrLit(CpuImpl& c, uint32_t op) {
  unsigned t = bits(op, 10, 8);
  uint32_t a = ((c.r_[15] + 2) & ~3u) + (op & 0xFF) * 4;
  c.cyc_ += 1;
  c.loadTo<4>(a, &c.r_[t]);
}

// 0101: load/store with register offset
template <unsigned K>
void opLdStReg(CpuImpl& c, uint32_t op) {
  unsigned t = bits(op, 2, 0), n = bits(op, 5, 3), m = bits(op, 8, 6);
  uint32_t a = c.r_[n] + c.r_[m];
  uint32_t v;
  c.cyc_ += 1;
  switch (K) {
    case 0: c.store<4>(a, c.r_[t]); break;                                    // STR
    case 1: c.store<2>(a, c.r_[t]); break;                                    // STRH
    case 2: c.store<1>(a, c.r_[t]); break;                                    // STRB
    case 3: if (c.load<1>(a, v)) c.r_[t] = static_cast<uint32_t>(static_cast<int8_t>(v)); break;   // LDRSB
    case 4: c.loadTo<4>(a, &c.r_[t]); break;                                  // LDR
    case 5: c.loadTo<2>(a, &c.r_[t]); break;                                  // LDRH
    case 6: c.loadTo<1>(a, &c.r_[t]); break;                                  // LDRB
    default: if (c.load<2>(a, v)) c.r_[t] = static_cast<uint32_t>(static_cast<int16_t>(v)); break; // LDRSH
  }
}

// 011BL, 1000L: load/store with immediate offset
// K = opcode bits 15:11 - 0b01100: STR, LDR, STRB, LDRB, STRH, LDRH
template <unsigned K>
void opLdStImm(CpuImpl& c, uint32_t op) {
  unsigned t = bits(op, 2, 0), n = bits(op, 5, 3), imm = bits(op, 10, 6);
  uint32_t base = c.r_[n];
  c.cyc_ += 1;
  constexpr bool isLoad = K & 1;
  if constexpr (K >= 4) {  // halfword
    uint32_t a = base + imm * 2;
    if constexpr (isLoad) c.loadTo<2>(a, &c.r_[t]); else c.store<2>(a, c.r_[t]);
  } else if constexpr (K >= 2) {  // byte
    uint32_t a = base + imm;
    if constexpr (isLoad) c.loadTo<1>(a, &c.r_[t]); else c.store<1>(a, c.r_[t]);
  } else {                        // word
    uint32_t a = base + imm * 4;
    if constexpr (isLoad) c.loadTo<4>(a, &c.r_[t]); else c.store<4>(a, c.r_[t]);
  }
}

// 1001L: STR/LDR Rt, [SP, #imm8*4]
void opLdStSp(CpuImpl& c, uint32_t op) {
  unsigned t = bits(op, 10, 8);
  uint32_t a = c.r_[13] + (op & 0xFF) * 4;
  c.cyc_ += 1;
  if (op & 0x800) c.loadTo<4>(a, &c.r_[t]); else c.store<4>(a, c.r_[t]);
}

// 1010: ADR Rd, label / ADD Rd, SP, #imm8*4
void opAddPcSp(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 10, 8);
  uint32_t imm = (op & 0xFF) * 4;
  c.r_[d] = (op & 0x800) ? c.r_[13] + imm : ((c.r_[15] + 2) & ~3u) + imm;
}

// 1011 0000: ADD/SUB SP, SP, #imm7*4
void opAdjSp(CpuImpl& c, uint32_t op) {
  uint32_t imm = (op & 0x7F) * 4;
  c.r_[13] = (op & 0x80) ? c.r_[13] - imm : c.r_[13] + imm;
}

// 1011 0010: SXTH, SXTB, UXTH, UXTB
void opExtend(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), m = bits(op, 5, 3);
  uint32_t x = c.r_[m];
  switch (bits(op, 7, 6)) {
    case 0: c.r_[d] = static_cast<uint32_t>(static_cast<int16_t>(x)); break;
    case 1: c.r_[d] = static_cast<uint32_t>(static_cast<int8_t>(x)); break;
    case 2: c.r_[d] = x & 0xFFFF; break;
    default: c.r_[d] = x & 0xFF; break;
  }
}

// 1011 1010: REV, REV16, REVSH (10 is undefined)
void opRev(CpuImpl& c, uint32_t op) {
  unsigned d = bits(op, 2, 0), m = bits(op, 5, 3);
  uint32_t x = c.r_[m];
  switch (bits(op, 7, 6)) {
    case 0: c.r_[d] = __builtin_bswap32(x); break;
    case 1: c.r_[d] = ((x & 0x00FF00FF) << 8) | ((x >> 8) & 0x00FF00FF); break;
    case 3: c.r_[d] = static_cast<uint32_t>(static_cast<int16_t>(((x & 0xFF) << 8) | ((x >> 8) & 0xFF))); break;
    default: c.fault(); break;
  }
}

// 1011 010M: PUSH {rlist, LR}
void opPush(CpuImpl& c, uint32_t op) {
  uint32_t list = (op & 0xFF) | ((op & 0x100) << 6);
  unsigned count = __builtin_popcount(list);
  uint32_t a = c.r_[13] - 4 * count;
  c.cyc_ += count;
  for (unsigned i = 0; i < 15; ++i) {
    if (!(list & (1u << i))) continue;
    if (!c.store<4>(a, c.r_[i])) return;
    a += 4;
  }
  c.r_[13] -= 4 * count;
}

// 1011 110P: POP {rlist, PC}
void opPop(CpuImpl& c, uint32_t op) {
  uint32_t list = op & 0xFF;
  unsigned count = __builtin_popcount(list) + ((op >> 8) & 1);
  uint32_t a = c.r_[13];
  uint32_t vals[8];
  c.cyc_ += count;
  unsigned k = 0;
  for (unsigned i = 0; i < 8; ++i) {
    if (!(list & (1u << i))) continue;
    if (!c.load<4>(a, vals[k++])) return;
    a += 4;
  }
  uint32_t pcVal = 0;
  if (op & 0x100) {
    if (!c.load<4>(a, pcVal)) return;
    a += 4;
  }
  k = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (list & (1u << i)) c.r_[i] = vals[k++];
  c.r_[13] = a;
  if (op & 0x100) {
    c.cyc_ += 3;
    c.bxWritePc(pcVal);
  }
}

// 1011 0110 011x 0010: CPSIE i / CPSID i
void opCps(CpuImpl& c, uint32_t op) {
  c.primask_ = (op & 0x10) != 0;
  c.attend();  // unmasking may let a pending interrupt in
}

// 1011 1110: BKPT #imm8
void opBkpt(CpuImpl& c, uint32_t op) { c.bkpt(static_cast<uint8_t>(op & 0xFF)); }

// 1011 1111 xxxx 0000: hints
void opHint(CpuImpl& c, uint32_t op) {
  switch (bits(op, 7, 4)) {
    case 2:  // WFE
      c.cyc_ += 1;
      if (c.eventReg_) {
        c.eventReg_ = false;
      } else {
        c.sleeping_ = true;
        c.sleepIsWfe_ = true;
        c.attend();
      }
      break;
    case 3:  // WFI
      c.cyc_ += 1;
      c.sleeping_ = true;
      c.sleepIsWfe_ = false;
      c.attend();
      break;
    case 4:  // SEV: the only processor here is this one
      c.eventReg_ = true;
      break;
    default:  // NOP, YIELD and the other hints
      break;
  }
  c.ffDirty_ |= c.sleeping_;
}

// 1100L: STM Rn!, {rlist} / LDM Rn{!}, {rlist}
void opLdmStm(CpuImpl& c, uint32_t op) {
  unsigned n = bits(op, 10, 8);
  uint32_t list = op & 0xFF;
  if (list == 0) return c.fault();  // unpredictable: treat as undefined
  unsigned count = __builtin_popcount(list);
  uint32_t a = c.r_[n];
  c.cyc_ += count;
  if (op & 0x800) {
    uint32_t vals[8];
    unsigned k = 0;
    for (unsigned i = 0; i < 8; ++i) {
      if (!(list & (1u << i))) continue;
      if (!c.load<4>(a, vals[k++])) return;
      a += 4;
    }
    k = 0;
    for (unsigned i = 0; i < 8; ++i)
      if (list & (1u << i)) c.r_[i] = vals[k++];
    // Write-back only when the base is not in the list.
    if (!(list & (1u << n))) c.r_[n] = a;
  } else {
    for (unsigned i = 0; i < 8; ++i) {
      if (!(list & (1u << i))) continue;
      if (!c.store<4>(a, c.r_[i])) return;
      a += 4;
    }
    c.r_[n] = a;
  }
}

// 1101 cond: B<cond> label
template <unsigned Cond>
void opBcond(CpuImpl& c, uint32_t op) {
  if (!c.condition(Cond)) return;
  int32_t off = static_cast<int8_t>(op & 0xFF) * 2;
  c.cyc_ += 2;
  c.branchTo(c.r_[15] + 2 + off);
}

// 1101 1111: SVC #imm8
void opSvc(CpuImpl& c, uint32_t) {
  // Taken at once when its priority allows, else it escalates to HardFault,
  // which keeps SVC's return address (the next instruction).
  if (c.svcPrio_ >= c.executionPriority()) {
    if (c.executionPriority() < 0) return c.enterLockup();
    c.pending_ |= uint64_t{1} << kHardFault;
    c.attend();
    return;
  }
  c.pending_ |= uint64_t{1} << kSvc;
  c.attend();
}

// 11100: B label
void opB(CpuImpl& c, uint32_t op) {
  int32_t off = static_cast<int32_t>((op & 0x7FF) << 21) >> 20;
  c.cyc_ += 2;
  c.branchTo(c.r_[15] + 2 + off);
}

// 11110: first half of BL, MSR, MRS, DSB, DMB, ISB (and UDF.W: undefined)
void op32(CpuImpl& c, uint32_t hw1) {
  uint32_t hw2;
  const uint32_t pc = c.curPc();
  if (!c.fetch16(pc + 2, hw2)) return c.busError(pc + 2);
  if ((hw2 & 0xD000) == 0xD000) {  // BL
    uint32_t s = (hw1 >> 10) & 1, j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
    uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
    uint32_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | ((hw1 & 0x3FF) << 12) | ((hw2 & 0x7FF) << 1);
    int32_t off = static_cast<int32_t>(imm << 7) >> 7;
    c.r_[14] = (pc + 4) | 1;
    c.cyc_ += 3;
    c.branchTo(pc + 4 + off);
    return;
  }
  if ((hw2 & 0xD000) != 0x8000) return c.fault();
  if ((hw1 & 0xFFF0) == 0xF380 && (hw2 & 0xFF00) == 0x8800) {  // MSR spec_reg, Rn
    unsigned n = hw1 & 0xF, sysm = hw2 & 0xFF;
    if (n == 13 || n == 15) return c.fault();
    uint32_t v = c.r_[n];
    c.cyc_ += 3;
    switch (sysm) {
      case 0: case 1: case 2: case 3:
        c.setFlags(v);
        break;
      case 5: case 6: case 7: break;  // IPSR/EPSR are not writable
      case 8: if (c.usingPsp()) c.otherSp_ = v & ~3u; else c.r_[13] = v & ~3u; break;
      case 9: if (c.usingPsp()) c.r_[13] = v & ~3u; else c.otherSp_ = v & ~3u; break;
      case 16: c.primask_ = v & 1; c.attend(); break;
      case 20:
        if (c.ipsr_ == 0) {
          bool sel = (v >> 1) & 1;
          if (sel != c.spsel_) {
            std::swap(c.r_[13], c.otherSp_);
            c.spsel_ = sel;
          }
        }
        break;
      default: return c.fault();
    }
    c.r_[15] = pc + 4;
    return;
  }
  if (hw1 == 0xF3EF && (hw2 & 0xF000) == 0x8000) {  // MRS Rd, spec_reg
    unsigned d = (hw2 >> 8) & 0xF, sysm = hw2 & 0xFF;
    if (d == 13 || d == 15) return c.fault();
    uint32_t v = 0;
    c.cyc_ += 3;
    switch (sysm) {
      case 0: case 1: case 2: case 3: case 5: case 6: case 7:
        if (!(sysm & 4)) v |= c.xpsr() & 0xF0000000u;
        if (sysm & 1) v |= c.ipsr_;
        break;  // EPSR reads as zero
      case 8: v = c.msp(); break;
      case 9: v = c.psp(); break;
      case 16: v = c.primask_; break;
      case 20: v = c.control(); break;
      default: return c.fault();
    }
    c.r_[d] = v;
    c.r_[15] = pc + 4;
    return;
  }
  if ((hw1 & 0xFFF0) == 0xF3B0 && (hw2 & 0xFF00) == 0x8F00) {  // DSB, DMB, ISB
    unsigned opt = (hw2 >> 4) & 0xF;
    if (opt < 4 || opt > 6) return c.fault();
    c.cyc_ += 3;
    c.r_[15] = pc + 4;
    return;
  }
  c.fault();
}

// The decode table: every 16-bit opcode to its handler.
#define TWIN_H4(f) {f<0>, f<1>, f<2>, f<3>}
#define TWIN_H8(f) {f<0>, f<1>, f<2>, f<3>, f<4>, f<5>, f<6>, f<7>}
#define TWIN_H16(f) \
  {f<0>, f<1>, f<2>, f<3>, f<4>, f<5>, f<6>, f<7>, f<8>, f<9>, f<10>, f<11>, f<12>, f<13>, f<14>, f<15>}

std::array<Handler, 65536> buildTable() {
  // Sub-operations are template arguments so that each handler is straight
  // code: the table's indirect call is the only dispatch.
  static const Handler shiftImm[4] = TWIN_H4(opShiftImm);
  static const Handler addSub3[4] = TWIN_H4(opAddSub3);
  static const Handler imm8[4] = TWIN_H4(opImm8);
  static const Handler dataProc[16] = TWIN_H16(opDataProc);
  static const Handler ldStReg[8] = TWIN_H8(opLdStReg);
  static const Handler ldStImm[8] = TWIN_H8(opLdStImm);
  static const Handler bcond[16] = TWIN_H16(opBcond);
  std::array<Handler, 65536> t{};
  for (uint32_t op = 0; op < 65536; ++op) {
    Handler h = opUndefined;
    unsigned top5 = op >> 11;
    if (top5 <= 0x02) h = shiftImm[top5];
    else if (top5 == 0x03) h = addSub3[(op >> 9) & 3];
    else if (top5 <= 0x07) h = imm8[top5 & 3];
    else if ((op & 0xFC00) == 0x4000) h = dataProc[(op >> 6) & 15];
    else if ((op & 0xFF00) == 0x4400) h = opAddHi;
    else if ((op & 0xFF00) == 0x4500) h = opCmpHi;
    else if ((op & 0xFF00) == 0x4600) h = opMovHi;
    else if ((op & 0xFF00) == 0x4700) h = (op & 7) ? opUndefined : opBx;
    else if (top5 == 0x09) h = opLdrLit;
    else if ((op & 0xF000) == 0x5000) h = ldStReg[(op >> 9) & 7];
    else if ((op & 0xE000) == 0x6000 || (op & 0xF000) == 0x8000) h = ldStImm[top5 - 0x0C];
    else if ((op & 0xF000) == 0x9000) h = opLdStSp;
    else if ((op & 0xF000) == 0xA000) h = opAddPcSp;
    else if ((op & 0xFF00) == 0xB000) h = opAdjSp;
    else if ((op & 0xFF00) == 0xB200) h = opExtend;
    else if ((op & 0xFE00) == 0xB400) h = opPush;
    else if (op == 0xB662 || op == 0xB672) h = opCps;
    else if ((op & 0xFF00) == 0xBA00) h = opRev;
    else if ((op & 0xFE00) == 0xBC00) h = opPop;
    else if ((op & 0xFF00) == 0xBE00) h = opBkpt;
    else if ((op & 0xFF0F) == 0xBF00) h = opHint;
    else if ((op & 0xF000) == 0xC000) h = opLdmStm;
    else if ((op & 0xF000) == 0xD000) {
      unsigned cond = (op >> 8) & 0xF;
      h = cond == 0xF ? opSvc : cond == 0xE ? opUndefined : bcond[cond];
    }
    else if (top5 == 0x1C) h = opB;
    else if (top5 == 0x1E) h = op32;
    t[op] = h;
  }
  return t;
}

// Every handler, numbered; run() dispatches with a switch over these numbers
// so that each handler is inlined into the loop (no call per instruction).
constexpr Handler kHandlers[] = {
    opUndefined,     opShiftImm<0>,   opShiftImm<1>,   opShiftImm<2>,   opAddSub3<0>,    opAddSub3<1>,
    opAddSub3<2>,    opAddSub3<3>,    opImm8<0>,       opImm8<1>,       opImm8<2>,       opImm8<3>,
    opDataProc<0>,   opDataProc<1>,   opDataProc<2>,   opDataProc<3>,   opDataProc<4>,   opDataProc<5>,
    opDataProc<6>,   opDataProc<7>,   opDataProc<8>,   opDataProc<9>,   opDataProc<10>,  opDataProc<11>,
    opDataProc<12>,  opDataProc<13>,  opDataProc<14>,  opDataProc<15>,  opAddHi,         opCmpHi,
    opMovHi,         opBx,            opLdrLit,        opLdStReg<0>,    opLdStReg<1>,    opLdStReg<2>,
    opLdStReg<3>,    opLdStReg<4>,    opLdStReg<5>,    opLdStReg<6>,    opLdStReg<7>,    opLdStImm<0>,
    opLdStImm<1>,    opLdStImm<2>,    opLdStImm<3>,    opLdStImm<4>,    opLdStImm<5>,    opLdStSp,
    opAddPcSp,       opAdjSp,         opExtend,        opPush,          opCps,           opRev,
    opPop,           opBkpt,          opHint,          opLdmStm,        opBcond<0>,      opBcond<1>,
    opBcond<2>,      opBcond<3>,      opBcond<4>,      opBcond<5>,      opBcond<6>,      opBcond<7>,
    opBcond<8>,      opBcond<9>,      opBcond<10>,     opBcond<11>,     opBcond<12>,     opBcond<13>,
    opSvc,           opB,             op32,
};
constexpr size_t kNumHandlers = sizeof kHandlers / sizeof kHandlers[0];
static_assert(kNumHandlers == 75, "update the switch in CpuImpl::dispatch");

const std::array<uint8_t, 65536>& decodeTable() {
  static const std::array<uint8_t, 65536> table = [] {
    const std::array<Handler, 65536> fns = buildTable();
    std::array<uint8_t, 65536> ids{};
    for (size_t op = 0; op < fns.size(); ++op) {
      size_t i = 0;
      while (i < kNumHandlers && kHandlers[i] != fns[op]) ++i;
      ids[op] = static_cast<uint8_t>(i < kNumHandlers ? i : 0);
    }
    return ids;
  }();
  return table;
}

inline void CpuImpl::dispatch(uint32_t op) {
#define TWIN_CASE(i) \
  case i:            \
    kHandlers[i](*this, op); \
    return;
#define TWIN_CASE5(i) TWIN_CASE(i) TWIN_CASE(i + 1) TWIN_CASE(i + 2) TWIN_CASE(i + 3) TWIN_CASE(i + 4)
  switch (table_[op]) {
    TWIN_CASE5(0) TWIN_CASE5(5) TWIN_CASE5(10) TWIN_CASE5(15) TWIN_CASE5(20) TWIN_CASE5(25) TWIN_CASE5(30)
    TWIN_CASE5(35) TWIN_CASE5(40) TWIN_CASE5(45) TWIN_CASE5(50) TWIN_CASE5(55) TWIN_CASE5(60) TWIN_CASE5(65)
    TWIN_CASE5(70)
    default: opUndefined(*this, op); return;
  }
#undef TWIN_CASE5
#undef TWIN_CASE
}

// ---------------------------------------------------------------------------
// 3. Exception model
// ---------------------------------------------------------------------------
void CpuImpl::takeException(unsigned exc) {
  // Stack the 8-word frame on the current stack, 8-byte aligned; xPSR bit 9
  // records the padding word.
  uint32_t sp = r_[13];
  uint32_t align = (sp >> 2) & 1;
  uint32_t frame = (sp - 0x20) & ~(align << 2);
  uint32_t psr = xpsr() | (align << 9);
  const uint32_t words[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], r_[15], psr};
  pending_ &= ~(uint64_t{1} << exc);
  for (unsigned i = 0; i < 8; ++i) {
    if (!store<4>(frame + 4 * i, words[i])) {
      // A fault while stacking: HardFault, or lock-up from HardFault.
      // store() has already raised it; r15 must stay the return address and
      // the interrupted exception stays pending.
      r_[15] = words[6];
      pending_ |= uint64_t{1} << exc;
      if (exc == kHardFault) enterLockup();
      return;
    }
  }
  r_[13] = frame;
  if (ipsr_ != 0) {
    r_[14] = 0xFFFFFFF1;
  } else if (spsel_) {
    r_[14] = 0xFFFFFFFD;
    std::swap(r_[13], otherSp_);  // the handler runs on MSP
  } else {
    r_[14] = 0xFFFFFFF9;
  }
  ipsr_ = exc;
  spsel_ = false;
  active_ |= uint64_t{1} << exc;
  uint32_t vector = 0;
  if (!peek32(exc * 4, vector)) {
    lastBusError_ = exc * 4;
    ++busErrors_;
    enterLockup();
    return;
  }
  r_[15] = vector & ~1u;
  tbit_ = vector & 1;
  cyc_ += kExceptionEntryCycles;
  sleeping_ = false;
  ffDirty_ = true;
  attend();
}

void CpuImpl::exceptionReturn(uint32_t excReturn) {
  cyc_ += kExceptionReturnCycles;
  ffDirty_ = true;
  attend();  // a pending exception may now tail-chain
  bool toThread, toPsp;
  switch (excReturn) {
    case 0xFFFFFFF1: toThread = false; toPsp = false; break;
    case 0xFFFFFFF9: toThread = true; toPsp = false; break;
    case 0xFFFFFFFD: toThread = true; toPsp = true; break;
    default: return fault();  // not a valid EXC_RETURN
  }
  // Handler mode always runs on MSP, so r13 is MSP here.
  uint32_t frame = toPsp ? otherSp_ : r_[13];
  uint32_t w[8];
  for (unsigned i = 0; i < 8; ++i) {
    if (!load<4>(frame + 4 * i, w[i])) return;  // fault raised at the BX/POP
  }
  active_ &= ~(uint64_t{1} << ipsr_);
  uint32_t sp = frame + 0x20 + (((w[7] >> 9) & 1) << 2);
  if (toPsp) {
    otherSp_ = sp;
    std::swap(r_[13], otherSp_);  // r13 becomes PSP
  } else {
    r_[13] = sp;
  }
  spsel_ = toPsp;
  r_[0] = w[0]; r_[1] = w[1]; r_[2] = w[2]; r_[3] = w[3]; r_[12] = w[4]; r_[14] = w[5];
  r_[15] = w[6] & ~1u;
  setFlags(w[7]);
  tbit_ = (w[7] >> 24) & 1;
  ipsr_ = toThread ? 0 : (w[7] & 0x3F);
  if (!toThread && ipsr_ == 0) ipsr_ = kHardFault;  // unpredictable frame: stay in handler mode
  eventReg_ = true;
  if (toThread && active_ == 0 && (scr_ & 2)) {  // SLEEPONEXIT
    sleeping_ = true;
    sleepIsWfe_ = false;
  }
}

bool CpuImpl::wakeCondition() const {
  // WFI wakes for an exception that would preempt were PRIMASK clear; WFE
  // also for the event register. SEVONPEND is not modelled.
  int prio;
  unsigned e = pendingException(&prio);
  if (e && prio < activePriority()) return true;
  return sleepIsWfe_ && eventReg_;
}

// Work at an instruction boundary: stops, lock-up, exceptions, bad state.
bool CpuImpl::service() {
  for (int guard = 0; guard < 64 && attention_; ++guard) {
    attention_ = false;
    ffValid_ = false;
    if (lockedUp_ || exited_ || resetRequested_ || stopRequested_) {
      attend();  // stays visible until run() consumes it
      return true;
    }
    int prio;
    unsigned e = pendingException(&prio);
    if (e && prio < executionPriority()) {
      takeException(e);
      continue;
    }
    if (!tbit_) {
      faultAt(r_[15]);
      continue;
    }
    if (sleeping_) attention_ = false;
  }
  return false;
}

// ---------------------------------------------------------------------------
// 4. System control space: SysTick 0xE000E010, NVIC 0xE000E100, SCB 0xE000ED00
// ---------------------------------------------------------------------------
uint32_t CpuImpl::sysTickValue() const {
  if (!(stCsr_ & 1)) return stValue_;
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
  if (!(stCsr_ & 1)) {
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
    stCsr_ |= 0x10000;  // COUNTFLAG
    if (stCsr_ & 2) {
      pending_ |= uint64_t{1} << kSysTick;
      attend();
    }
    ffValid_ = false;
    // From zero the next clock reloads RVR; the next zero is RVR+1 later.
    stBase_ = stNext_;
    stValue_ = 0;
    stNext_ = stRvr_ ? stNext_ + 1 + stRvr_ : kNever;
  }
}

// For fast-forward, SCS reads count as pure except CVR (it changes every
// cycle) and a CSR read that clears COUNTFLAG: every other value changes only
// through a store, a pending change (which ends the skip) or the SysTick zero
// (a limit of the skip). So a poll of COUNTFLAG is skipped up to the zero.
bool CpuImpl::scsRead(uint32_t addr, uint32_t& v) {
  sysTickEvents();
  v = 0;
  if (addr >= 0xE000E100 && addr < 0xE000E120) {  // ISER
    v = addr == 0xE000E100 ? iser_ : 0;
  } else if (addr >= 0xE000E180 && addr < 0xE000E1A0) {  // ICER
    v = addr == 0xE000E180 ? iser_ : 0;
  } else if (addr >= 0xE000E200 && addr < 0xE000E220) {  // ISPR
    v = addr == 0xE000E200 ? static_cast<uint32_t>(pending_ >> kIrq0) : 0;
  } else if (addr >= 0xE000E280 && addr < 0xE000E2A0) {  // ICPR
    v = addr == 0xE000E280 ? static_cast<uint32_t>(pending_ >> kIrq0) : 0;
  } else if (addr >= 0xE000E400 && addr < 0xE000E420) {  // IPR0..7
    unsigned base = (addr - 0xE000E400);
    for (unsigned i = 0; i < 4; ++i) v |= uint32_t{irqPrio_[base + i]} << (8 * i + 6);
  } else {
    switch (addr) {
      case 0xE000E010:  // COUNTFLAG clears on read
        v = stCsr_;
        if (v & 0x10000u) ffDirty_ = true;
        stCsr_ &= ~0x10000u;
        break;
      case 0xE000E014: v = stRvr_; break;
      case 0xE000E018: v = sysTickValue(); ffDirty_ = true; break;
      case 0xE000E01C: v = calib_; break;
      case 0xE000ED00: v = kCpuIdM0r0p0; break;
      case 0xE000ED04: {  // ICSR
        int prio;
        unsigned e = pendingException(&prio);
        v = ipsr_ | (e << 12);
        if (pending_ & (uint64_t{0xFFFFFFFF} << kIrq0)) v |= 1u << 22;  // ISRPENDING
        if (pending_ & (uint64_t{1} << kSysTick)) v |= 1u << 26;
        if (pending_ & (uint64_t{1} << kPendSv)) v |= 1u << 28;
        if (pending_ & (uint64_t{1} << kNmi)) v |= 1u << 31;
        break;
      }
      case 0xE000ED0C: v = 0xFA050000; break;  // AIRCR: VECTKEYSTAT, little-endian
      case 0xE000ED10: v = scr_; break;
      case 0xE000ED14: v = 0x00000208; break;  // CCR: STKALIGN, UNALIGN_TRP, read-only
      case 0xE000ED1C: v = uint32_t{svcPrio_} << 30; break;
      case 0xE000ED20: v = (uint32_t{pendSvPrio_} << 22) | (uint32_t{sysTickPrio_} << 30); break;
      default: break;  // reserved and debug registers read as zero
    }
  }
  return true;
}

bool CpuImpl::scsWrite(uint32_t addr, unsigned size, uint32_t value) {
  ffDirty_ = true;
  sysTickEvents();
  attend();  // enables, pends and priorities may let an exception in
  uint32_t word = addr & ~3u;
  // Narrow writes: only the priority registers take bytes meaningfully.
  if (size != 4 && !(word >= 0xE000E400 && word < 0xE000E420) && word != 0xE000ED1C && word != 0xE000ED20) {
    value <<= 8 * (addr & 3);
  }
  if (word == 0xE000E100) {
    iser_ |= value;
  } else if (word == 0xE000E180) {
    iser_ &= ~value;
  } else if (word == 0xE000E200) {
    pending_ |= uint64_t{value} << kIrq0;
  } else if (word == 0xE000E280) {
    pending_ &= ~(uint64_t{value} << kIrq0);
  } else if (word >= 0xE000E400 && word < 0xE000E420) {
    unsigned base = word - 0xE000E400;
    for (unsigned i = 0; i < 4; ++i) {
      unsigned byteAddr = word + i;
      if (size == 4) {
        irqPrio_[base + i] = (value >> (8 * i + 6)) & 3;
      } else if (byteAddr >= addr && byteAddr < addr + size) {
        irqPrio_[base + i] = (value >> (8 * (byteAddr - addr) + 6)) & 3;
      }
    }
  } else {
    uint32_t full = value;
    if (size != 4 && (word == 0xE000ED1C || word == 0xE000ED20)) {
      uint32_t old = 0;
      scsRead(word, old);
      uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << (8 * (addr & 3));
      full = (old & ~mask) | ((value << (8 * (addr & 3))) & mask);
    }
    switch (word) {
      case 0xE000E010: {
        uint32_t cur = sysTickValue();
        stCsr_ = (stCsr_ & 0x10000) | (full & 7);
        sysTickRebase(cur);
        break;
      }
      case 0xE000E014: {
        uint32_t cur = sysTickValue();
        stRvr_ = full & 0x00FFFFFF;
        sysTickRebase(cur);
        break;
      }
      case 0xE000E018:  // any write clears the counter and COUNTFLAG
        stCsr_ &= ~0x10000u;
        sysTickRebase(0);
        break;
      case 0xE000ED04:
        if (full & (1u << 31)) pending_ |= uint64_t{1} << kNmi;
        if (full & (1u << 28)) pending_ |= uint64_t{1} << kPendSv;
        if (full & (1u << 27)) pending_ &= ~(uint64_t{1} << kPendSv);
        if (full & (1u << 26)) pending_ |= uint64_t{1} << kSysTick;
        if (full & (1u << 25)) pending_ &= ~(uint64_t{1} << kSysTick);
        break;
      case 0xE000ED0C:
        if ((full >> 16) == 0x05FA && (full & 4)) resetRequested_ = true;
        break;
      case 0xE000ED10: scr_ = full & 0x16; break;
      case 0xE000ED1C: svcPrio_ = (full >> 30) & 3; break;
      case 0xE000ED20:
        pendSvPrio_ = (full >> 22) & 3;
        sysTickPrio_ = (full >> 30) & 3;
        break;
      default: break;  // read-only and reserved registers ignore writes
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// 5. Semihosting (BKPT 0xAB, operation in r0, parameter in r1)
// ---------------------------------------------------------------------------
void CpuImpl::bkpt(uint8_t imm) {
  if (!softBps_.empty()) {
    uint32_t pc = curPc();
    for (const SoftBreakpoint& b : softBps_)
      if (b.addr == pc) {
        r_[15] = pc;
        debugStop(DebugEvent::Kind::SoftBreakpoint, pc);
        return;
      }
  }
  if (imm == 0xAB && semihost_) {
    ffDirty_ = true;
    semihosting();
    return;
  }
  if (!bkptHook_) return fault();
  ffDirty_ = true;
  switch (bkptHook_(*this, imm)) {
    case BkptAction::Resume: break;
    case BkptAction::Fault: fault(); break;
    case BkptAction::Stop:
      r_[15] = curPc();
      stopRequested_ = true;
      attend();
      break;
  }
}

void CpuImpl::semihosting() {
  constexpr uint32_t kWriteC = 0x03, kWrite0 = 0x04, kWrite = 0x05, kExit = 0x18, kExitExtended = 0x20;
  constexpr uint32_t kApplicationExit = 0x20026;
  constexpr size_t kMaxText = 1 << 20;  // a runaway string stops here
  uint32_t opNum = r_[0], arg = r_[1];
  switch (opNum) {
    case kWriteC: {
      uint8_t ch;
      if (peek8(arg, ch)) semihost_(std::string(1, static_cast<char>(ch)));
      break;
    }
    case kWrite0: {
      std::string s;
      uint8_t ch;
      while (s.size() < kMaxText && peek8(arg + static_cast<uint32_t>(s.size()), ch) && ch) s.push_back(static_cast<char>(ch));
      semihost_(s);
      break;
    }
    case kWrite: {
      uint32_t handle = 0, buf = 0, len = 0;
      if (!peek32(arg, handle) || !peek32(arg + 4, buf) || !peek32(arg + 8, len)) {
        r_[0] = ~0u;
        break;
      }
      std::string s;
      uint32_t done = 0;
      uint8_t ch;
      while (done < len && done < kMaxText && peek8(buf + done, ch)) {
        s.push_back(static_cast<char>(ch));
        ++done;
      }
      if (handle == 1 || handle == 2) semihost_(s);
      r_[0] = len - done;  // bytes not written
      break;
    }
    case kExit: {
      // AArch32: r1 is the reason itself. Some libraries pass a block
      // {reason, subcode} as on AArch64; accept that too.
      uint32_t reason = arg, sub = 0;
      if (arg != kApplicationExit && peek32(arg, reason) && reason == kApplicationExit && peek32(arg + 4, sub)) {
        exitStatus_ = static_cast<int>(sub);
      } else {
        exitStatus_ = arg == kApplicationExit ? 0 : 1;
      }
      exited_ = true;
      attend();
      break;
    }
    case kExitExtended: {
      uint32_t reason = 0, sub = 0;
      if (!peek32(arg, reason) || !peek32(arg + 4, sub)) {
        exitStatus_ = 1;
      } else {
        exitStatus_ = reason == kApplicationExit ? static_cast<int>(sub) : 1;
      }
      exited_ = true;
      attend();
      break;
    }
    default:
      r_[0] = ~0u;  // not supported
      break;
  }
}

// ---------------------------------------------------------------------------
// 6. Reset, run loop and idle fast-forward
// ---------------------------------------------------------------------------
void CpuImpl::resetState() {
  std::memset(r_, 0, sizeof r_);
  r_[14] = 0xFFFFFFFF;
  setFlags(0);
  tbit_ = true;
  ipsr_ = 0;
  spsel_ = false;
  primask_ = false;
  otherSp_ = 0;
  eventReg_ = false;
  sleeping_ = false;
  stopRequested_ = resetRequested_ = exited_ = lockedUp_ = false;
  exitStatus_ = 0;
  pending_ = active_ = 0;
  iser_ = 0;
  std::memset(irqPrio_, 0, sizeof irqPrio_);
  svcPrio_ = pendSvPrio_ = sysTickPrio_ = 0;
  scr_ = 0;
  stCsr_ = 0;
  stRvr_ = 0;
  stValue_ = 0;
  stBase_ = cyc_;
  stNext_ = kNever;
  fSize_ = 0;
  ffValid_ = false;
  attend();
}

void CpuImpl::reset() {
  resetState();
  uint32_t sp = 0, pc = 0;
  if (!peek32(0, sp) || !peek32(4, pc)) {
    lastBusError_ = 0;
    ++busErrors_;
    lockedUp_ = true;
    return;
  }
  r_[13] = sp & ~3u;
  r_[15] = pc & ~1u;
  tbit_ = pc & 1;
}

// An idle loop: the same architectural state at the same backward branch,
// with no store and no side-effecting read in between, repeats exactly until
// an event; jump over whole iterations up to the next event or deadline.
void CpuImpl::idleCheck() {
  if (ffValid_ && !ffDirty_ && ffRegs_[15] == r_[15] && cyc_ > ffCyc_ &&
      std::memcmp(ffRegs_, r_, sizeof r_) == 0 && ffPsr_ == xpsr() && ffOtherSp_ == otherSp_ &&
      ffMisc_ == miscState()) {
    uint64_t period = cyc_ - ffCyc_;
    uint64_t limit = std::min(limit_, stNext_);
    if (limit > cyc_ && limit != kNever) {
      uint64_t n = (limit - cyc_) / period;
      if (n > 0) {
        cyc_ += n * period;
        icount_ += n * (icount_ + 1 - ffIcount_);
        ffSkipped_ += n * period;
      }
    }
  }
  std::memcpy(ffRegs_, r_, sizeof r_);
  ffPsr_ = xpsr();
  ffOtherSp_ = otherSp_;
  ffMisc_ = miscState();
  ffCyc_ = cyc_;
  ffIcount_ = icount_ + 1;  // this branch counts when it retires
  ffValid_ = true;
  ffDirty_ = false;
}

StopReason CpuImpl::run(uint64_t deadline) {
  inRun_ = true;
  deadline_ = deadline;
  ffValid_ = false;  // devices may have changed between runs
  if (debugEvent_.kind != DebugEvent::Kind::None) debugEvent_ = DebugEvent{};
  StopReason reason = StopReason::Deadline;
  for (;;) {
    if (cyc_ >= stNext_) sysTickEvents();
    if (__builtin_expect(haltRequest_.load(std::memory_order_relaxed), 0)) haltRequested();
    if (attention_ && service()) {
      if (lockedUp_) reason = StopReason::Lockup;
      else if (exited_) reason = StopReason::Exit;
      else if (resetRequested_) { reason = StopReason::ResetRequest; resetRequested_ = false; attend(); }
      else { reason = StopReason::Halted; stopRequested_ = false; attend(); }
      break;
    }
    if (sleeping_) {
      if (wakeCondition()) {
        sleeping_ = false;
        if (sleepIsWfe_) eventReg_ = false;
        attend();
        continue;
      }
      uint64_t to = std::min(deadline_, stNext_);
      if (cyc_ < to) cyc_ = to;
      if (cyc_ >= deadline_) break;
      continue;
    }
    if (cyc_ >= deadline_) break;
    limit_ = std::min(deadline_, stNext_);
    while (cyc_ < limit_) {
      uint32_t pc = r_[15];
      uint32_t off = pc - fBase_;
      if (__builtin_expect(off >= fSize_, 0)) {
        if (__builtin_expect(hwCount_ != 0, 0) && hwBreakAt(pc)) break;
        if (!refetch(pc)) {
          uint32_t op;
          if (!fetchDevice(pc, op)) {
            lastBusError_ = pc;
            ++busErrors_;
            faultAt(pc);
            break;
          }
          r_[15] = pc + 2;
          cyc_ += 1 + fWs_;
          dispatch(op);
          ++icount_;
          if (attention_) break;
          continue;
        }
        off = pc - fBase_;
      }
      uint16_t op;
      std::memcpy(&op, fPtr_ + off, 2);
      r_[15] = pc + 2;
      cyc_ += fCost_;
      dispatch(op);
      ++icount_;
    }
  }
  inRun_ = false;
  return reason;
}

// ---------------------------------------------------------------------------
// 7. Debugging: halt, step, breakpoints, watchpoints, debugger memory access
// ---------------------------------------------------------------------------
StopReason CpuImpl::step() {
  // Every instruction costs at least one cycle and an exception entry ends
  // the run at once, so a one-cycle deadline is exactly one step. A step
  // executes the instruction it starts on, breakpoint or not.
  stepFrom_ = r_[15];
  stepArmed_ = true;
  StopReason r = run(cyc_ + 1);
  stepArmed_ = false;
  return r;
}

void CpuImpl::haltRequested() {
  haltRequest_.store(false, std::memory_order_relaxed);
  debugStop(DebugEvent::Kind::HaltRequest, r_[15]);
}

bool CpuImpl::hwBreakAt(uint32_t pc) {
  if (stepArmed_) {
    stepArmed_ = false;
    if (pc == stepFrom_) return false;
  }
  for (unsigned i = 0; i < hwCount_; ++i)
    if (hwBps_[i] == pc) {
      debugStop(DebugEvent::Kind::HardBreakpoint, pc);
      fSize_ = 0;  // the next run fetches here again and stops again
      return true;
    }
  return false;
}

// The window never holds a hardware breakpoint, so reaching one misses it.
void CpuImpl::clipFetchWindow(uint32_t pc) {
  uint32_t lo = fBase_;
  uint64_t hi = uint64_t{fBase_} + fSize_;
  for (unsigned i = 0; i < hwCount_; ++i) {
    uint32_t b = hwBps_[i];
    if (b > pc && b < hi) hi = b;
    if (b < pc && b >= lo) lo = b + 2;
    if (b == pc) {  // being stepped over: this instruction only
      lo = pc;
      hi = std::min<uint64_t>(hi, uint64_t{pc} + 2);
    }
  }
  fPtr_ += lo - fBase_;
  fBase_ = lo;
  fSize_ = static_cast<uint32_t>(hi - lo);
}

void CpuImpl::watchCheck(uint32_t a, unsigned size, bool isWrite) {
  for (unsigned i = 0; i < watchCount_; ++i) {
    const Watch& w = watches_[i];
    bool kindMatches = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == isWrite;
    if (kindMatches && uint64_t{a} + size > w.addr && a < uint64_t{w.addr} + w.len) {
      debugStop(DebugEvent::Kind::Watchpoint, w.addr, w.kind);
      return;
    }
  }
}

void CpuImpl::updateWatchOverlay() {
  std::vector<std::pair<uint32_t, uint64_t>> ranges;
  for (unsigned i = 0; i < watchCount_; ++i)
    ranges.emplace_back(watches_[i].addr, uint64_t{watches_[i].addr} + watches_[i].len);
  map_.setWatchedRanges(ranges);
  ffValid_ = false;
}

bool CpuImpl::setSoftBreakpoint(uint32_t addr, bool on) {
  auto it = std::find_if(softBps_.begin(), softBps_.end(), [&](const SoftBreakpoint& b) { return b.addr == addr; });
  if (!on) {
    if (it == softBps_.end()) return true;
    const Region* r = map_.findUnwatched(addr);
    if (r && r->data) std::memcpy(r->data + (addr - r->base), &it->original, 2);
    softBps_.erase(it);
    ffValid_ = false;
    return true;
  }
  if (it != softBps_.end()) return true;  // inserting twice is harmless
  const Region* r = map_.findUnwatched(addr);
  if ((addr & 1) || !r || !r->data || r->writes != WriteRule::Allow || r->end < uint64_t{addr} + 2) return false;
  SoftBreakpoint b{addr, 0};
  std::memcpy(&b.original, r->data + (addr - r->base), 2);
  const uint16_t bkptOp = 0xBE00;
  std::memcpy(r->data + (addr - r->base), &bkptOp, 2);
  softBps_.push_back(b);
  ffValid_ = false;
  return true;
}

bool CpuImpl::setHardBreakpoint(uint32_t addr, bool on) {
  addr &= ~1u;
  unsigned i = 0;
  while (i < hwCount_ && hwBps_[i] != addr) ++i;
  if (on) {
    if (i == hwCount_) {
      if (hwCount_ == kHardBreakpoints) return false;
      hwBps_[hwCount_++] = addr;
    }
  } else if (i < hwCount_) {
    hwBps_[i] = hwBps_[--hwCount_];
  }
  fSize_ = 0;  // windows are cut around the breakpoints
  return true;
}

bool CpuImpl::setWatchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool on) {
  if (len == 0) len = 1;
  unsigned i = 0;
  while (i < watchCount_ && !(watches_[i].addr == addr && watches_[i].len == len && watches_[i].kind == kind)) ++i;
  if (on) {
    if (i < watchCount_) return true;
    if (watchCount_ == kWatchpoints) return false;
    watches_[watchCount_++] = Watch{addr, len, kind};
  } else {
    if (i == watchCount_) return true;
    watches_[i] = watches_[--watchCount_];
  }
  updateWatchOverlay();
  return true;
}

void CpuImpl::clearDebugPoints() {
  while (!softBps_.empty()) setSoftBreakpoint(softBps_.back().addr, false);
  hwCount_ = 0;
  fSize_ = 0;
  if (watchCount_) {
    watchCount_ = 0;
    updateWatchOverlay();
  }
}

uint32_t CpuImpl::debugRead(uint32_t addr, uint8_t* buf, uint32_t len) {
  uint32_t done = 0;
  while (done < len) {
    uint32_t a = addr + done;
    const Region* r = map_.findUnwatched(a);
    if (!r) break;
    if (r->data) {
      // Up to the region's end, or one byte where a page holds several regions.
      const Region* e = map_.pageEntry(a);
      uint64_t end = map_.isMixed(e) ? uint64_t{a} + 1 : r->end;
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len - done, end - a));
      std::memcpy(buf + done, r->data + (a - r->base), n);
      done += n;
      continue;
    }
    unsigned size = (a & 3) == 0 && len - done >= 4 ? 4 : (a & 1) == 0 && len - done >= 2 ? 2 : 1;
    uint32_t v = 0;
    if (!r->dev || !r->dev->debugRead(a, size, v, cyc_)) break;
    for (unsigned k = 0; k < size; ++k) buf[done + k] = static_cast<uint8_t>(v >> (8 * k));
    done += size;
  }
  // The debugger sees the code under its own breakpoints.
  for (const SoftBreakpoint& b : softBps_)
    for (unsigned k = 0; k < 2; ++k)
      if (b.addr + k >= addr && b.addr + k - addr < done) buf[b.addr + k - addr] = static_cast<uint8_t>(b.original >> (8 * k));
  return done;
}

uint32_t CpuImpl::debugWrite(uint32_t addr, const uint8_t* buf, uint32_t len) {
  uint32_t done = 0;
  while (done < len) {
    uint32_t a = addr + done;
    const Region* r = map_.findUnwatched(a);
    if (!r) break;
    if (r->data) {
      if (r->writes != WriteRule::Allow) break;
      const Region* e = map_.pageEntry(a);
      uint64_t end = map_.isMixed(e) ? uint64_t{a} + 1 : r->end;
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len - done, end - a));
      std::memcpy(r->data + (a - r->base), buf + done, n);
      done += n;
      continue;
    }
    unsigned size = (a & 3) == 0 && len - done >= 4 ? 4 : (a & 1) == 0 && len - done >= 2 ? 2 : 1;
    uint32_t v = 0;
    for (unsigned k = 0; k < size; ++k) v |= uint32_t{buf[done + k]} << (8 * k);
    if (!r->dev || !r->dev->debugWrite(a, size, v, cyc_)) break;
    done += size;
  }
  // New code under a breakpoint becomes the code it restores; the BKPT stays.
  for (SoftBreakpoint& b : softBps_) {
    bool touched = false;
    for (unsigned k = 0; k < 2; ++k) {
      if (b.addr + k >= addr && b.addr + k - addr < done) {
        uint16_t mask = static_cast<uint16_t>(0xFF << (8 * k));
        b.original = static_cast<uint16_t>((b.original & ~mask) | (uint16_t{buf[b.addr + k - addr]} << (8 * k)));
        touched = true;
      }
    }
    if (touched) {
      const Region* r = map_.findUnwatched(b.addr);
      const uint16_t bkptOp = 0xBE00;
      if (r && r->data) std::memcpy(r->data + (b.addr - r->base), &bkptOp, 2);
    }
  }
  ffValid_ = false;
  return done;
}

bool ScsDevice::debugRead(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) {
  cpu_.sysTickEvents();  // COUNTFLAG as the firmware would find it now
  uint32_t countFlag = cpu_.stCsr_ & 0x10000u;
  bool dirty = cpu_.ffDirty_;
  bool ok = read(addr, size, value, cycle);
  cpu_.stCsr_ |= countFlag;
  cpu_.ffDirty_ = dirty;
  return ok;
}

}  // namespace

std::unique_ptr<Cpu> Cpu::create() { return std::make_unique<CpuImpl>(); }

}  // namespace twin::core
