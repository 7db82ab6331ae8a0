/*
 * Simulates one microcontroller: memories, peripherals and a generated boot ROM around a CPU core,
 * all on one picosecond time line derived from the core's cycle count. runUntil alternates between
 * running the core up to the next scheduled event and running the events that are due, then settle
 * turns the core's stop reason into a reset, an exit or a lock-up. ROM code traps into onBkpt by
 * BKPT, which applies the image header at boot and carries out flash erase and program. Those
 * operations change the flash array at once and only then let their busy time pass, so inFlight_
 * keeps the old page for a later cut.
 */
#include "twin/xmc1300/chip.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace twin::xmc1300 {
namespace {
void put16(std::vector<uint8_t>& m, uint32_t a, uint16_t v) {
  m[a] = uint8_t(v);
  m[a + 1] = uint8_t(v >> 8);
}
// Memory images are little-endian whatever the host is. None of these helpers checks bounds, so
// the caller must keep the whole word inside the vector.
void put32(std::vector<uint8_t>& m, uint32_t a, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[a + i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& m, uint32_t a) {
  return uint32_t(m[a]) | uint32_t(m[a + 1]) << 8 | uint32_t(m[a + 2]) << 16 | uint32_t(m[a + 3]) << 24;
}

// BKPT immediates of our boot ROM (0xAB stays semihosting).
constexpr uint8_t kBkptBoot = 0x01, kBkptErase = 0x10, kBkptProgram = 0x11, kBkptOther = 0x12;
// Offsets of the routines in the ROM. The three flash stubs are two halfwords each, so four bytes
// apart is just enough.
constexpr uint32_t kRomReset = 0x200, kRomErase = 0x240, kRomProgram = 0x244, kRomOther = 0x248;
}  // namespace

// An access made by the debugger goes to the sink alone: it is neither counted nor stored, so
// inspecting the chip does not change the run's totals.
void Diag::gap(const std::string& what) {
  if (debugger) {
    if (sink) sink("debugger access: " + what);
    return;
  }
  ++gaps;
  note("emulator gap: " + what, Kind::Gap);
}
void Diag::firmwareError(const std::string& what, Kind kind) {
  if (debugger) {
    if (sink) sink("debugger access: " + what);
    return;
  }
  ++firmwareErrors;
  note("firmware error: " + what, kind);
}
// Stores and prints the first 200 messages. The 201st prints the suppression line once and later
// ones are silent, while gap and firmwareError go on counting because they increment before
// calling here.
void Diag::note(const std::string& text, Kind kind) {
  // A firmware that polls a missing register would flood the console: keep
  // the first messages, count the rest.
  bool keep = messages.size() < 200;
  if (keep) {
    messages.push_back(text);
    kinds.push_back(kind);
  }
  if (sink) {
    if (keep) sink(text);
    else if (messages.size() == 200 && !suppressedNoted_) {
      suppressedNoted_ = true;
      sink("further messages not shown (counted in the totals)");
    }
  }
}

// The memories get their final size before they are mapped, because the bus is handed raw pointers
// into the vectors. Resizing one of them later would leave the bus pointing at freed storage.
Chip::Chip(std::string name, ChipParams params)
    : name_(std::move(name)), params_(params), cpu_(core::Cpu::create()) {
  rom_.assign(kRomSize, 0);
  // The extra 0x1000 bytes are the flash below the user area, so user address 0x10001000 is offset
  // 0x1000 in flash_.
  flash_.assign(0x1000 + params_.userFlashBytes, params_.erasedValue);
  sram_.assign(kSramSize, 0);
  buildRom();
  unmodelled_ = std::make_unique<Unmodelled>(*this, 0x40000000, "peripheral space");
  scu_ = std::make_unique<Scu>(*this);
  for (unsigned i = 0; i < 3; ++i) ports_[i] = std::make_unique<Port>(*this, i);
  usic_ = std::make_unique<UsicModule>(*this);
  vadc_ = std::make_unique<Vadc>(*this);
  math_ = std::make_unique<MathUnit>(*this);
  nvm_ = std::make_unique<NvmCtrl>(*this);
  wdt_ = std::make_unique<Wdt>(*this, params_.wdtClockHz, params_.wdtGateBit);

  core::Bus& bus = cpu_->bus();
  // This range runs from 0x40000000 to 0x5FFFFFFF and includes the windows of the peripherals
  // mapped below.
  bus.mapDevice(0x40000000, 0x20000000, unmodelled_.get());
  bus.mapMemory(kRomBase, kRomSize, rom_.data(), core::WriteRule::Fault);
  // A store by firmware into flash faults. The ROM routines write flash_ directly and so bypass
  // this rule.
  bus.mapMemory(kFlashBase, uint32_t(flash_.size()), flash_.data(), core::WriteRule::Fault);
  bus.mapMemory(kSramBase, kSramSize, sram_.data(), core::WriteRule::Allow);
  bus.mapDevice(Scu::kBase, 0x1000, scu_.get());
  for (unsigned i = 0; i < 3; ++i) bus.mapDevice(Port::kBase0 + port::kStride * i, port::kStride, ports_[i].get());
  bus.mapDevice(UsicModule::kBase, UsicModule::kSize, usic_.get());
  bus.mapDevice(Vadc::kBase, 0x1000, vadc_.get());
  bus.mapDevice(MathUnit::kBase, 0x100, math_.get());
  bus.mapDevice(NvmCtrl::kBase, 0x100, nvm_.get());
  bus.mapDevice(Wdt::kBase, 0x100, wdt_.get());

  cpu_->setBkptHook([this](core::Cpu& c, uint8_t imm) { return onBkpt(c, imm); });
  cpu_->enableSemihosting([this](const std::string& s) { semihost_ += s; });
  cpu_->setFastForward(params_.fastForward);
  // The divider is set directly here since time is still at its origin and there is no earlier
  // clock period to close, as clockChanged would do.
  div_ = Scu::clockDiv(scu_->clkcr());
  scu_->setResetStatus(1u << params_.rstPowerOnBit);
  bootCore();
}

Chip::~Chip() = default;

void Chip::buildRom() {
  // Vector table: SP for the ROM's own code, reset into the boot code, every
  // other exception to its SRAM veneer.
  put32(rom_, 0, kSramBase + kSramSize - 16);
  // Bit 0 marks Thumb code and must be set in every code address of the tables. Exception n goes
  // to SRAM base + 4n, so HardFault (3) enters at base + 12.
  put32(rom_, 4, kRomReset | 1);
  for (uint32_t n = 2; n < 48; ++n) put32(rom_, 4 * n, (kSramBase + 4 * n) | 1);
  // Firmware calls the flash routines through this pointer table: 0x100 is erase, 0x104 is
  // program, and the remaining entries up to 0x13C report an unsupported service.
  put32(rom_, 0x100, kRomErase | 1);
  put32(rom_, 0x104, kRomProgram | 1);
  for (uint32_t a = 0x108; a < 0x140; a += 4) put32(rom_, a, kRomOther | 1);
  // Boot: BKPT #1 (clock words), then SP and PC from the image at 0x10001000.
  put16(rom_, kRomReset + 0x0, 0xBE00 | kBkptBoot);
  // The PC reads as the instruction address plus 4, aligned to a word: 0x202 gives 0x204, and
  // adding 8 gives 0x20C, where the literal is stored below. Moving either one breaks the boot.
  put16(rom_, kRomReset + 0x2, 0x4802);  // ldr r0, [pc, #8] -> 0x10001000
  put16(rom_, kRomReset + 0x4, 0x6801);  // ldr r1, [r0, #0]
  put16(rom_, kRomReset + 0x6, 0x468D);  // mov sp, r1
  put16(rom_, kRomReset + 0x8, 0x6841);  // ldr r1, [r0, #4]
  put16(rom_, kRomReset + 0xA, 0x4708);  // bx r1
  put32(rom_, kRomReset + 0xC, kUserFlash);
  // Flash routines: BKPT #imm handled by the chip, then return.
  for (auto [a, imm] : {std::pair{kRomErase, kBkptErase}, {kRomProgram, kBkptProgram}, {kRomOther, kBkptOther}}) {
    put16(rom_, a, uint16_t(0xBE00 | imm));
    put16(rom_, a + 2, 0x4770);  // bx lr
  }
}

// ---------------------------------------------------------------- time

Ps Chip::timeAt(uint64_t cycle) const {
  // Cycles since the last clock change, scaled by div_ * 125000 / 1024 ps per cycle and rounded
  // down. A divider of 256 gives 31250 ps, which is 32 MHz. The 128-bit product avoids overflow on
  // long runs.
  if (cycle <= baseCycles_) return basePs_;
  unsigned __int128 d = (unsigned __int128)(cycle - baseCycles_) * div_ * 125000u / 1024u;
  return basePs_ + Ps(d);
}

// Rounds up, so the returned cycle is the first whose time is not before t. With 31250 ps per
// cycle, 31251 ps after the base gives cycle 2. Rounding down could stop the core just short of an
// event and leave it not yet due.
uint64_t Chip::cycleAt(Ps t) const {
  if (t <= basePs_) return baseCycles_;
  unsigned __int128 num = (unsigned __int128)(t - basePs_) * 1024u;
  unsigned __int128 den = (unsigned __int128)div_ * 125000u;
  return baseCycles_ + uint64_t((num + den - 1) / den);
}

uint32_t Chip::mclkHz() const { return uint32_t(8192000000ull / div_); }
Ps Chip::cyclePs() const { return Ps(div_) * 125000 / 1024; }

// A duration at the present divider, rounded up so that the core is never busy for less than
// asked: 1 us at divider 256 is 32 cycles.
uint64_t Chip::psToCycles(Ps d) const {
  unsigned __int128 den = (unsigned __int128)div_ * 125000u;
  return uint64_t(((unsigned __int128)d * 1024u + den - 1) / den);
}

// Starts a new linear segment of the time line at atCycle. Cycles before that keep the old rate,
// so time stays continuous over the change.
void Chip::clockChanged(uint64_t atCycle) {
  uint32_t nd = Scu::clockDiv(scu_->clkcr());
  if (nd == div_) return;
  // timeAt still needs the old base and divider, so this must come before both are overwritten.
  basePs_ = timeAt(atCycle);
  baseCycles_ = atCycle;
  div_ = nd;
  cpu_->bus().setWaitStates(kUserFlash, mclkHz() > 16000000 ? params_.flashWaitStates : 0);
  // The deadline is fixed in picoseconds, and the new clock reaches it at a different cycle, so a
  // run in progress needs its limit worked out again.
  if (inRun_) cpu_->limitRun(cycleAt(runDeadline_));
}

// An event scheduled from inside a run, for example by a register write, may fall before the point
// the core was told to run to. The limit is then pulled in, or the event would be handled late.
void Chip::schedule(Ps t, std::function<void()> fn) {
  sched_.at(t, std::move(fn));
  if (inRun_ && t < runDeadline_) {
    runDeadline_ = t;
    cpu_->limitRun(cycleAt(t));
  }
}

// ---------------------------------------------------------------- lifecycle

void Chip::resetPeripherals() {
  // Events already queued stay: the bench's wire events must survive a reset;
  // the peripherals' own events are invalidated by their reset.
  scu_->reset();
  for (auto& p : ports_) p->reset();
  usic_->reset();
  vadc_->reset();
  math_->reset();
  nvm_->reset();
  wdt_->reset();
  // The SCU's reset may have changed the clock setting, so the time line has to follow it from the
  // current cycle.
  clockChanged(cpu_->cycles());
}

void Chip::bootCore() {
  cpu_->reset();
  state_ = State::Running;
  exitCycles_ = 0;
}

// Unlike reset, this clears SRAM and replaces the recorded reset causes instead of adding to them.
// Flash keeps its content in both cases.
void Chip::powerOn() {
  std::fill(sram_.begin(), sram_.end(), 0);
  resetPeripherals();
  scu_->setResetStatus(1u << params_.rstPowerOnBit);
  bootCore();
}

// RSTSTAT keeps the causes since it was last cleared (RSTCLR), as the start-up
// stage clears it at every start.
void Chip::reset(unsigned causeBit) {
  ++resets_;
  resetPeripherals();
  scu_->setResetStatus(scu_->resetStatus() | 1u << causeBit);
  bootCore();
}

void Chip::systemReset() { reset(params_.rstSystemBit); }

void Chip::watchdogReset() {
  ++watchdogResets_;
  reset(params_.rstWatchdogBit);
}

// A cut at an instant inside the last flash operation's busy time: the first
// bytes of the page done in proportion to the time spent, the rest as before
// (an erase step first, then the program step), as a cut at an operation count
// tears it.
void Chip::tearInFlight(Ps t) {
  // The window is half open: a cut exactly at f.end finds the operation complete. An end of 0
  // means that nothing is in flight.
  InFlight& f = inFlight_;
  if (f.end == 0 || t < f.start || t >= f.end) return;
  uint8_t* p = flash_.data() + (f.page - kFlashBase);
  std::copy(f.before.begin(), f.before.end(), p);
  unsigned done;
  if (t < f.eraseEnd) {
    // A cut a quarter of the way through the erase leaves the first quarter of the page erased.
    // For a plain erase eraseEnd equals end, so the other branch, which would divide by zero, is
    // not reached.
    done = unsigned(uint64_t(kPageSize) * uint64_t(t - f.start) / uint64_t(f.eraseEnd - f.start));
    std::fill(p, p + done, params_.erasedValue);
  } else {
    std::fill(p, p + kPageSize, params_.erasedValue);
    done = unsigned(uint64_t(kPageSize) * uint64_t(t - f.eraseEnd) / uint64_t(f.end - f.eraseEnd));
    std::copy(f.after.begin(), f.after.begin() + done, p);
  }
  // The operation in flight is the last one recorded, because each ROM call clears inFlight_ on
  // entry and appends one record.
  if (!flashOps_.empty()) flashOps_.back().cut = true;
  f.end = 0;
}

// The page is torn first, while the in-flight record still describes it. The time may lie before
// now(), since the busy cycles are added in one go.
void Chip::powerOffAt(Ps at) {
  tearInFlight(at);
  powerOff();
}

void Chip::powerOff() {
  state_ = State::Off;
  resetPeripherals();
  if (inRun_) cpu_->stop();
}

void Chip::requestYield() {
  yield_ = true;
  if (inRun_) cpu_->stop();
}

// Returns true once time t is reached, and false when it hands back early for a yield or a
// debugger stop. The yield is consumed by that return, so calling again continues the run.
bool Chip::runUntil(Ps t) {
  // A yield requested outside a run (a frame started by an event or from
  // outside) ends this call at once, so the bench can bring the peer along.
  debugHalted_ = false;
  sched_.runDue(now());
  for (;;) {
    if (yield_) {
      yield_ = false;
      return false;
    }
    if (now() >= t) return true;
    Ps next = std::min(t, sched_.next());
    // Forces at least one cycle of progress, so the loop cannot stall when the next event maps to
    // the current cycle.
    uint64_t dl = std::max(cycleAt(next), cpu_->cycles() + 1);
    if (state_ != State::Running) {
      // A chip that is off, exited or locked up executes nothing, but its time goes on so that
      // queued events, such as a watchdog overflow, still happen.
      cpu_->addCycles(dl - cpu_->cycles());
      sched_.runDue(now());
      continue;
    }
    runDeadline_ = next;
    inRun_ = true;
    core::StopReason r = cpu_->run(dl);
    inRun_ = false;
    // Events due at the stopping point run before settle, so they come ahead of any reset that the
    // stop causes.
    sched_.runDue(now());
    settle(r);
    // A yield or a ROM hook's stop is ours; a breakpoint or watchpoint is the
    // debugger's and hands the bench back.
    if (r == core::StopReason::Halted && cpu_->debugEvent().kind != core::DebugEvent::Kind::None) {
      debugHalted_ = true;
      return false;
    }
  }
}

void Chip::settle(core::StopReason r) {
  switch (r) {
    case core::StopReason::Deadline: break;
    case core::StopReason::ResetRequest: systemReset(); break;
    case core::StopReason::Exit:
      state_ = State::Exited;
      exitCycles_ = cpu_->cycles();
      break;
    case core::StopReason::Lockup:
      // A lock-up has three outcomes: an immediate reset if the SCU enables it, a wait in LockedUp
      // if the watchdog is due to reset the chip, or else a recorded firmware error.
      if (scu_->resetControl() & (1u << params_.rstconLockupBit)) {
        diag_.note(name_ + ": core locked up at PC " + hex32(cpu_->reg(15)) + "; the lock-up reset restarts the chip");
        ++lockupResets_;
        reset(params_.rstLockupBit);
        break;
      }
      state_ = State::LockedUp;
      // The running watchdog ends a lock-up with a reset: a trial image that
      // crashes is reverted, not a failure of the run.
      if (wdt_->resetAt() != kNever) {
        diag_.note(name_ + ": core locked up at PC " + hex32(cpu_->reg(15)) + "; the watchdog resets the chip at t=" +
                   std::to_string(double(wdt_->resetAt()) / 1e12) + " s");
        break;
      }
      diag_.firmwareError(name_ + ": core locked up (fault in HardFault) at PC " + hex32(cpu_->reg(15)) +
                              ", last refused access " + hex32(cpu_->lastBusError()),
                          Diag::Kind::Lockup);
      break;
    case core::StopReason::Halted: break;
  }
}

// Executes a single instruction with due events handled before and after it. When the chip is not
// running, it returns at once and time does not advance.
core::StopReason Chip::step() {
  if (state_ != State::Running) return core::StopReason::Deadline;
  sched_.runDue(now());
  core::StopReason r = cpu_->step();
  sched_.runDue(now());
  settle(r);
  return r;
}

// ---------------------------------------------------------------- memory

void Chip::loadFlash(uint32_t addr, const uint8_t* data, size_t n) {
  // A block that does not fit entirely is refused as a whole; no part of it is copied.
  if (addr < kFlashBase || addr + n > flashEnd()) {
    diag_.note(name_ + ": provisioning data outside flash at " + hex32(addr) + " ignored");
    return;
  }
  std::memcpy(flash_.data() + (addr - kFlashBase), data, n);
}

void Chip::eraseAllFlash() { std::fill(flash_.begin(), flash_.end(), params_.erasedValue); }

bool Chip::peek32(uint32_t addr, uint32_t& value) const {
  if (addr + 4 <= kRomSize) { value = get32(rom_, addr); return true; }
  if (addr >= kFlashBase && addr + 4 <= kFlashBase + flash_.size()) {
    value = get32(flash_, addr - kFlashBase);
    return true;
  }
  if (addr >= kSramBase && addr + 4 <= kSramBase + kSramSize) { value = get32(sram_, addr - kSramBase); return true; }
  return false;
}

// ---------------------------------------------------------------- boot ROM

core::BkptAction Chip::onBkpt(core::Cpu& c, uint8_t imm) {
  switch (imm) {
    case kBkptBoot: {
      uint32_t sp = get32(flash_, 0x1000), pc = get32(flash_, 0x1004);
      uint32_t w4 = get32(flash_, 0x1010), w5 = get32(flash_, 0x1014);
      // With bootBit31Keeps, a set bit 31 in a header word leaves the matching clock or gating
      // setting alone. The clock change takes effect before the image's first instruction.
      if (!(params_.bootBit31Keeps && (w4 >> 31))) {
        scu_->romSetClkcr(w4, now());
        clockChanged(c.cycles());
      }
      if (!(params_.bootBit31Keeps && (w5 >> 31))) scu_->romUngate(w5);
      // The entry address needs its Thumb bit, and erased flash reading 0xFFFFFFFF is no entry
      // point. A bad header is only reported; the boot code still goes on to jump.
      if (!(pc & 1) || pc == 0xFFFFFFFF || sp < kSramBase || sp > kSramBase + kSramSize)
        diag_.firmwareError(name_ + ": no valid image header at 0x10001000 (SP " + hex32(sp) + ", PC " + hex32(pc) +
                            ")");
      return core::BkptAction::Resume;
    }
    case kBkptErase:
    case kBkptProgram: {
      Ps busy = 0;
      // Arguments follow the ARM calling convention: r0 is the page for an erase, r0 the source
      // and r1 the destination for a program. The result goes back in r0.
      uint32_t result = imm == kBkptErase ? romErase(c.reg(0), busy) : romProgram(c.reg(0), c.reg(1), busy);
      c.setReg(0, result);
      if (busy) c.addCycles(psToCycles(busy));
      // A power cut during the operation has already switched the chip off, so the core must not
      // return into the firmware.
      if (state_ == State::Off) return core::BkptAction::Stop;
      return core::BkptAction::Resume;
    }
    case kBkptOther:
      diag_.gap("boot-ROM service other than page erase/program called (table entry 0x108 or above)");
      c.setReg(0, NVM_E_FAIL);
      return core::BkptAction::Resume;
    default:
      diag_.firmwareError(name_ + ": BKPT #" + std::to_string(imm) + " at " + hex32(c.reg(15)) + " without a debugger");
      return core::BkptAction::Fault;
  }
}

// The first failed check sets the result, and nothing is written to it on success, so the caller
// presets NVM_PASS. A refused call takes no time and does not advance flashOpCount_.
bool Chip::flashOpStart(FlashOp::Kind kind, uint32_t page, uint32_t src, uint32_t& result) {
  if (kind == FlashOp::Program) {
    if (src < kSramBase || src + kPageSize > kSramBase + kSramSize) { result = NVM_E_SRC_AREA_EXCCEED; return false; }
    if (src & 3) { result = NVM_E_SRC_ALIGNMENT; return false; }
  }
  if (page < kUserFlash || page >= flashEnd()) { result = NVM_E_DST_AREA_EXCEED; return false; }
  if (page % kPageSize) { result = NVM_E_DST_ALIGNMENT; return false; }
  return true;
}

// The cut leaves the first powerCutTearBytes of the page done and the rest
// as it was, and takes that share of the step's time.
bool Chip::eraseStep(uint32_t page, Ps start, Ps& busy, uint32_t& result, bool& cut) {
  // Every physical step has its own number, so a program that must erase first uses two: if the
  // erase is operation 5, a cut at 6 hits the write.
  ++flashOpCount_;
  Ps eraseT = Ps(std::llround(params_.pageEraseMs * double(kPsPerMs)));
  uint8_t* p = flash_.data() + (page - kFlashBase);
  // The injected failure takes the full erase time but leaves the page untouched. Returning false
  // also keeps romProgram from going on to write.
  if (flashOpCount_ == failAt_) {
    result = failCode_;
    busy += eraseT;
    return false;
  }
  if (flashOpCount_ == powerCutAt_) {
    unsigned done = params_.powerCutTearBytes;
    std::fill(p, p + done, params_.erasedValue);
    busy += eraseT * done / kPageSize;
    cut = true;
    result = NVM_E_FAIL;
    // The callback runs before powerOff, so it sees the torn page while the chip is still on.
    if (onPowerCut) onPowerCut(PowerCut{flashOpCount_, FlashOp::Erase, page, done, start + busy});
    powerOff();
    return false;
  }
  std::fill(p, p + kPageSize, params_.erasedValue);
  busy += eraseT;
  return true;
}

uint32_t Chip::romErase(uint32_t page, Ps& busy) {
  uint32_t result = NVM_PASS;
  Ps start = now();
  bool cut = false;
  inFlight_.end = 0;
  if (flashOpStart(FlashOp::Erase, page, 0, result)) {
    const uint8_t* p = flash_.data() + (page - kFlashBase);
    std::copy(p, p + kPageSize, inFlight_.before.begin());
    eraseStep(page, start, busy, result, cut);
    // A refused call has no busy time and a cut one has already been torn, so neither is left open
    // for tearInFlight.
    if (!cut && busy) inFlight_.page = page, inFlight_.start = start, inFlight_.eraseEnd = inFlight_.end = start + busy;
  }
  FlashOp op{FlashOp::Erase, page, result, start, start + busy, false, cut};
  flashOps_.push_back(op);
  // Refused calls are recorded too, with equal start and end, but the callbacks are told only of
  // operations that took time.
  if (busy && onFlashChanged) onFlashChanged(op);
  if (busy && onFlashOp) onFlashOp(op);
  return result;
}

uint32_t Chip::romProgram(uint32_t src, uint32_t dst, Ps& busy) {
  uint32_t result = NVM_PASS;
  Ps start = now();
  bool cut = false, needErase = false;
  inFlight_.end = 0;
  if (flashOpStart(FlashOp::Program, dst, src, result)) {
    uint8_t* p = flash_.data() + (dst - kFlashBase);
    const uint8_t* s = sram_.data() + (src - kSramBase);
    std::copy(p, p + kPageSize, inFlight_.before.begin());
    // Replaces the page: erase first (a flash operation of its own) unless
    // every bit to be written can be programmed from its current state.
    needErase = params_.programAlwaysErases;
    for (unsigned i = 0; i < kPageSize && !needErase; ++i)
      needErase = params_.erasedValue == 0xFF ? (s[i] & ~p[i]) != 0 : (p[i] & ~s[i]) != 0;
    // Where erased bits are 1, programming can only clear them. Writing 0x30 over 0xF0 needs no
    // erase, but 0x0F over 0xF0 does, since 0x0F & ~0xF0 is not zero. With an erased value of 0
    // the test is mirrored.
    if (!needErase || eraseStep(dst, start, busy, result, cut)) {
      ++flashOpCount_;
      // The parameter is the time for one 16-byte block, so it is multiplied by the number of
      // blocks in a page.
      Ps writeT = Ps(std::llround(params_.blockWriteMs * double(kPsPerMs))) * (kPageSize / 16);
      if (flashOpCount_ == failAt_) {
        result = failCode_;
        busy += writeT;
      } else if (flashOpCount_ == powerCutAt_) {
        unsigned done = params_.powerCutTearBytes;
        std::memcpy(p, s, done);
        busy += writeT * done / kPageSize;
        cut = true;
        result = NVM_E_FAIL;
        if (onPowerCut) onPowerCut(PowerCut{flashOpCount_, FlashOp::Program, dst, done, start + busy});
        powerOff();
      } else {
        // Taken before the write time is added, so it marks where the erase part ends. With no
        // erase it equals start.
        const Ps eraseEnd = start + busy;
        std::memcpy(p, s, kPageSize);
        busy += writeT;
        if (std::memcmp(p, s, kPageSize) != 0) result = NVM_E_VERIFY;
        std::copy(p, p + kPageSize, inFlight_.after.begin());
        inFlight_.page = dst, inFlight_.start = start, inFlight_.eraseEnd = eraseEnd, inFlight_.end = start + busy;
        inFlight_.program = true;
      }
    }
  }
  FlashOp op{FlashOp::Program, dst, result, start, start + busy, needErase, cut};
  flashOps_.push_back(op);
  if (busy && onFlashChanged) onFlashChanged(op);
  if (busy && onFlashOp) onFlashOp(op);
  return result;
}

}  // namespace twin::xmc1300
