// CpuImpl: the ARMv6-M core's architectural state and the helpers every part
// of it uses (memory access, flags, branches, faults, the idle fast-forward's
// marks). Private to twin_core; three files implement it:
//   cpu.cpp         instruction handlers, decode table, exception model,
//                   reset, run() and idle fast-forward, debugging
//   scs.cpp         the system control space: SysTick, NVIC, SCB
//   semihosting.cpp BKPT: software breakpoints, the hook, semihosting
// Everything the dispatch loop touches per instruction is inline here.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "memory_map.h"
#include "twin/core/cpu.h"
#include "twin/core/scs_regs.h"

namespace twin::core::impl {


constexpr uint64_t kNever = ~uint64_t{0};

// Exception numbers.
constexpr unsigned kReset = 1, kNmi = 2, kHardFault = 3, kSvc = 11, kPendSv = 14, kSysTick = 15;
constexpr unsigned kIrq0 = 16;
constexpr unsigned kNumExceptions = 48;

// Priority levels: the M0 implements bits 7:6 only, kept here as 0..3.
// Thread mode with nothing active runs at kThreadPriority.
constexpr int kThreadPriority = 4;

// EXC_RETURN: a PC value of 0xFxxxxxxx in handler mode returns.
constexpr uint32_t kExcReturnPrefix = 0xF0000000;
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1, kExcReturnThreadMsp = 0xFFFFFFF9,
                   kExcReturnThreadPsp = 0xFFFFFFFD;
// The system region (0xE0000000 up) is never executable.
constexpr uint32_t kExecuteNever = 0xE0000000;

// Cycle costs (Cortex-M0 TRM): the dispatch loop charges 1 per instruction,
// handlers add the rest.
constexpr unsigned kExceptionEntryCycles = 16;
constexpr unsigned kExceptionReturnCycles = 16;

// Default SysTick CALIB: no reference clock, TENMS unknown. The chip model
// sets its own value with setSysTickCalib().
constexpr uint32_t kDefaultCalib = scs::kCalibNoRef;

class CpuImpl;
using Handler = void (*)(CpuImpl&, uint32_t op);
// The decode table: opcode -> handler number (see kHandlers).
const std::array<uint8_t, 65536>& decodeTable();
// The handler of a decode-table number: translated blocks call it for the
// instructions they leave to the interpreter's code.
Handler handlerFor(unsigned id);

// The core's system control space as a bus device.
class ScsDevice final : public Device {
 public:
  explicit ScsDevice(CpuImpl& cpu) : cpu_(cpu) {}
  bool read(uint32_t addr, unsigned size, uint32_t& value, uint64_t cycle) override;
  bool write(uint32_t addr, unsigned size, uint32_t value, uint64_t cycle) override;
  // CVR changes every cycle; a CSR read that finds COUNTFLAG set clears it.
  // Every other value changes only through a store, a pending change (which
  // ends the skip) or the SysTick zero (a limit of the skip), so a poll of
  // COUNTFLAG is skipped up to the zero.
  bool readIsPure(uint32_t addr) const override;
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
    // A new mapping, a wait-state change or a new watch overlay drops the
    // fetch window and the data TLB.
    map_.onChange([](void* self) { static_cast<CpuImpl*>(self)->mapChanged(); }, this);
    // TWIN_TRANSLATION=off runs every core interpreted (figures to compare).
    if (const char* t = std::getenv("TWIN_TRANSLATION")) jitOn_ = std::strcmp(t, "off") != 0;
    resetState();
  }
  ~CpuImpl() override { jitRelease(); }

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
    forgetIdle();
  }
  uint64_t cycles() const override { return cyc_; }
  void addCycles(uint64_t n) override {
    cyc_ += n;
    forgetIdle();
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
    forgetIdle();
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
    forgetIdle();
  }

  // --- debugging (cpu.cpp section 7) -------------------------------------------------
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
    forgetIdle();
  }
  void setMsp(uint32_t v) override {
    (usingPsp() ? otherSp_ : r_[13]) = v & ~3u;
    forgetIdle();
  }
  void setPsp(uint32_t v) override {
    (usingPsp() ? r_[13] : otherSp_) = v & ~3u;
    forgetIdle();
  }
  void setPrimask(bool on) override {
    primask_ = on;
    forgetIdle();
    attend();  // an interrupt may be due now
  }
  void setControl(uint32_t v) override {
    bool sel = (v >> 1) & 1;
    if (ipsr_ == 0 && sel != spsel_) {
      std::swap(r_[13], otherSp_);
      spsel_ = sel;
    }
    forgetIdle();
  }

  // --- state (public to the handlers and to ScsDevice) -------------------------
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

  // Fast-forward of idle loops: one snapshot per backward-branch address, a
  // few at a time, so that a loop with an inner loop or a call whose return
  // jumps back (two back edges a pass) still meets its own snapshot.
  struct IdleSnapshot {
    uint64_t epoch = 0;  // ffEpoch_ when taken; 0 = none
    uint32_t regs[16] = {};
    uint32_t psr = 0, otherSp = 0;
    uint8_t misc = 0;
    uint64_t cyc = 0, icount = 0;
  };
  static constexpr unsigned kIdleSlots = 4;
  bool fastForward_ = false;
  // Bumped by every side effect and by forgetIdle(): a snapshot is one to
  // compare with only while the epoch it was taken in lasts.
  uint64_t ffEpoch_ = 1;
  IdleSnapshot ffSlots_[kIdleSlots];
  unsigned ffNext_ = 0;  // round-robin replacement
  uint64_t ffSkipped_ = 0;

  std::function<BkptAction(Cpu&, uint8_t)> bkptHook_;
  std::function<void(const std::string&)> semihost_;

  // Debugging (cpu.cpp section 7). The hot loop never looks at these: a hardware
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
  void threaded();  // the dispatch loop (cpu.cpp section 6)
  __attribute__((noinline, cold)) void dispatchCold(uint32_t op);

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
  // Data TLB: for the last pages of plain memory that loads (and, separately,
  // stores that the region allows) went to, the host address of the page and
  // its wait states, so that a hit is one compare instead of the page-table
  // walk. Only pages one region covers whole, not watched, not the SCS; any
  // change to the map empties it (mapChanged).
  struct TlbEntry {
    uint32_t tag = ~0u;  // address >> kPageBits; never matches when empty
    uint32_t waitStates = 0;
    uint8_t* host = nullptr;
  };
  static constexpr unsigned kTlbEntries = 16;
  TlbEntry tlbLoad_[kTlbEntries], tlbStore_[kTlbEntries];
  // Page number folded with its high bits, so that code at 0 or 0x10000000 and
  // data at 0x20000000 do not share entries.
  static unsigned tlbIndex(uint32_t a) {
    const uint32_t page = a >> MemoryMap::kPageBits;
    return (page ^ (page >> kTlbFold)) & (kTlbEntries - 1);
  }
  static constexpr unsigned kTlbFold = 14;
  static uint32_t pageOffset(uint32_t a) { return a & ((1u << MemoryMap::kPageBits) - 1); }
  void mapChanged() {
    fSize_ = 0;
    jitFlush();
    for (TlbEntry& e : tlbLoad_) e.tag = ~0u;
    for (TlbEntry& e : tlbStore_) e.tag = ~0u;
  }
  // Enters a's page when one plain region covers it whole.
  void tlbFill(TlbEntry* tlb, uint32_t a) {
    const Region* e = map_.pageEntry(a);
    if (!e || map_.isMixed(e) || !e->data) return;
    uint32_t page = a & ~((1u << MemoryMap::kPageBits) - 1);
    TlbEntry& t = tlb[tlbIndex(a)];
    t.tag = a >> MemoryMap::kPageBits;
    t.waitStates = e->waitStates;
    t.host = e->data + (page - e->base);
  }

  // A little-endian value of Size bytes from host memory (the host is little-endian too).
  template <unsigned Size>
  static __attribute__((always_inline)) uint32_t hostRead(const uint8_t* p) {
    if constexpr (Size == 4) {
      uint32_t x;
      std::memcpy(&x, p, 4);
      return x;
    } else if constexpr (Size == 2) {
      uint16_t x;
      std::memcpy(&x, p, 2);
      return x;
    } else {
      return *p;
    }
  }

  // Every access happens exactly once; a refused one faults the instruction.
  template <unsigned Size>
  __attribute__((always_inline)) bool load(uint32_t a, uint32_t& v) {
    if (__builtin_expect(a & (Size - 1), 0)) {
      fault();
      return false;
    }
    const TlbEntry& t = tlbLoad_[tlbIndex(a)];
    if (__builtin_expect(t.tag == a >> MemoryMap::kPageBits, 1)) {
      const uint8_t* p = t.host + pageOffset(a);
      v = hostRead<Size>(p);
      cyc_ += t.waitStates;
      return true;
    }
    return loadMiss<Size>(a, v);
  }
  template <unsigned Size>
  __attribute__((noinline)) bool loadMiss(uint32_t a, uint32_t& v) {
    const Region* r = map_.find(a);
    if (__builtin_expect(r && r->data, 1)) {
      const uint8_t* p = r->data + (a - r->base);
      v = hostRead<Size>(p);
      cyc_ += r->waitStates;
      tlbFill(tlbLoad_, a);
      return true;
    }
    return loadDevice<Size>(a, r, v);
  }
  // Loads straight into a register: the miss is a tail call, so the handlers
  // stay free of spills.
  template <unsigned Size>
  __attribute__((always_inline)) void loadTo(uint32_t a, uint32_t* dst) {
    if (__builtin_expect(a & (Size - 1), 0)) return fault();
    const TlbEntry& t = tlbLoad_[tlbIndex(a)];
    if (__builtin_expect(t.tag == a >> MemoryMap::kPageBits, 1)) {
      const uint8_t* p = t.host + pageOffset(a);
      if constexpr (Size == 4) {
        std::memcpy(dst, p, 4);
      } else if constexpr (Size == 2) {
        uint16_t x;
        std::memcpy(&x, p, 2);
        *dst = x;
      } else {
        *dst = *p;
      }
      cyc_ += t.waitStates;
      return;
    }
    return loadMissTo<Size>(a, dst);
  }
  template <unsigned Size>
  __attribute__((noinline)) void loadMissTo(uint32_t a, uint32_t* dst) {
    uint32_t v;
    if (loadMiss<Size>(a, v)) *dst = v;
  }
  template <unsigned Size>
  __attribute__((noinline)) bool loadDevice(uint32_t a, const Region* r, uint32_t& v) {
    if (__builtin_expect(r == map_.watchRegion(), 0)) return loadWatched<Size>(a, v);
    if (r && r->dev) {
      deviceRead(*r->dev, a);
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
  __attribute__((always_inline)) void storePlain(uint8_t* p, uint32_t v) {
    if (fastForward_ && std::memcmp(p, &v, Size) != 0) sideEffect();  // little-endian host: v's low bytes
    if constexpr (Size == 4) {
      std::memcpy(p, &v, 4);
    } else if constexpr (Size == 2) {
      uint16_t x = static_cast<uint16_t>(v);
      std::memcpy(p, &x, 2);
    } else {
      *p = static_cast<uint8_t>(v);
    }
  }
  template <unsigned Size>
  __attribute__((always_inline)) bool store(uint32_t a, uint32_t v) {
    if (__builtin_expect(a & (Size - 1), 0)) {
      fault();
      return false;
    }
    const TlbEntry& t = tlbStore_[tlbIndex(a)];
    if (__builtin_expect(t.tag == a >> MemoryMap::kPageBits, 1)) {
      storePlain<Size>(t.host + pageOffset(a), v);
      cyc_ += t.waitStates;
      return true;
    }
    return storeMiss<Size>(a, v);
  }
  template <unsigned Size>
  __attribute__((noinline)) bool storeMiss(uint32_t a, uint32_t v) {
    const Region* r = map_.find(a);
    if (r && r->data && r->writes == WriteRule::Allow) {
      storePlain<Size>(r->data + (a - r->base), v);
      cyc_ += r->waitStates;
      tlbFill(tlbStore_, a);
      return true;
    }
    return storeSlow<Size>(a, r, v);
  }
  template <unsigned Size>
  __attribute__((noinline)) bool storeSlow(uint32_t a, const Region* r, uint32_t v) {
    sideEffect();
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
    if (r && r->dev && pc < kExecuteNever) {
      deviceRead(*r->dev, pc);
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
  // A call (BL, BLX) is never a loop's back edge, wherever its callee lies.
  void callTo(uint32_t target) { r_[15] = target & ~1u; }
  // BX, BLX, POP {pc}: interworking, exception return in handler mode.
  void bxWritePc(uint32_t target, bool call = false) {
    if (ipsr_ != 0 && (target & kExcReturnPrefix) == kExcReturnPrefix) {
      exceptionReturn(target);
      return;
    }
    if (!(target & 1)) {
      // Thumb bit cleared: the next instruction faults (INVSTATE).
      tbit_ = false;
      attend();
    }
    if (call) callTo(target);
    else branchTo(target);
  }

  // --- exceptions (cpu.cpp section 3) ----------------------------------------------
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

  // --- idle fast-forward (cpu.cpp section 6) ----------------------------------
  // idleCheck() at a taken backward branch skips ahead only when the pass
  // since the last snapshot is a pure repeat. Two marks say it is not, and
  // every such case goes through one of them:
  //   sideEffect()  the guest did something a repeat would not simply redo:
  //                 a store that changes memory (one that rewrites the value
  //                 already there, as a PUSH of the same frame each pass, is
  //                 none), any device or flash store, a device read that is not
  //                 pure (deviceRead(): Device::readIsPure, the SCS's own
  //                 included, instruction fetches too), a BKPT handed to the
  //                 host (hook, semihosting).
  //   forgetIdle()  the state moved outside the instruction stream: host and
  //                 debugger setters and accesses, time added, run() entry,
  //                 SysTick zeros, and service() at every boundary, which
  //                 covers exception entry and return, WFI/WFE, CPS, MSR
  //                 PRIMASK and faults (each of them calls attend()).
  void sideEffect() { ++ffEpoch_; }
  void deviceRead(const Device& d, uint32_t a) {
    if (fastForward_ && !d.readIsPure(a)) sideEffect();
  }
  void forgetIdle() { ++ffEpoch_; }
  void idleCheck();
  uint8_t miscState() const {
    return static_cast<uint8_t>(tbit_ | (spsel_ << 1) | (primask_ << 2) | (eventReg_ << 3));
  }

  // --- system control space (scs.cpp) ---------------------------------------
  bool scsRead(uint32_t addr, uint32_t& value);
  bool scsWrite(uint32_t addr, unsigned size, uint32_t value);
  uint32_t sysTickValue() const;
  void sysTickRebase(uint32_t value);
  void sysTickEvents();
  void sysTickSchedule();

  // --- BKPT and semihosting (semihosting.cpp) --------------------------------
  void semihosting();
  void bkpt(uint8_t imm);

  void resetState();

  // --- translated blocks (jit.cpp) -------------------------------------------
  // Slots by branch target: counting (code 0), nothing to translate
  // (kJitNone) or the block's code, which returns one of kJit*.
  struct JitSlot {
    uint32_t pc = ~0u;
    uint32_t hits = 0;
    uintptr_t code = 0;
    uintptr_t chain = 0;  // where a block going on to this one jumps in; 0 = none
  };
  static constexpr unsigned kJitSlots = 1024;
  static constexpr unsigned kJitHot = 16;
  static constexpr uintptr_t kJitNone = 1;
  enum : unsigned { kJitTaken = 0, kJitFell = 1, kJitLimit = 2, kJitStale = 3, kJitBail = 4 };
  bool jitOn_ = true;
  JitSlot jitSlots_[kJitSlots];
  uint8_t* jitBuf_ = nullptr;
  size_t jitUsed_ = 0;
  uint64_t jitBlocks_ = 0;
  // Bumped by every flush: a block that called out to a handler goes on only
  // while the map (and so its costs) is the one it was translated for.
  uint32_t jitGen_ = 0;
  uintptr_t jitChain_ = 0;  // the chained entry of the block jitCompile returned
  uint64_t translatedBlocks() const override { return jitBlocks_; }
  // After a taken B/B<cond> (r_[15] its target): runs blocks while they
  // end in taken branches to blocks.
  __attribute__((noinline)) void jitEnter();
  uintptr_t jitCompile(uint32_t start);
  void jitFlush();
  void jitRelease();
  void setTranslation(bool on) override {
    jitOn_ = on;
    jitFlush();
  }
};
}  // namespace twin::core::impl
