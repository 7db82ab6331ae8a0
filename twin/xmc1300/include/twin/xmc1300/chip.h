// One XMC1300: the ARMv6-M core, memory (boot ROM, flash, SRAM), the
// peripheral models and the chip's event scheduler, on the bench's virtual
// clock in picoseconds.
//
// Memory map: boot ROM 8 KB at 0x00000000 (ours: vector table sending every
// exception to the SRAM veneer at 0x20000000 + 4 x exception number, boot
// code, routine table at 0x100/0x104); flash kept as one raw array from
// 0x10000000 (user flash from 0x10001000, 200 KB by default); SRAM 16 KB at
// 0x20000000. Ordinary stores to ROM or flash are refused with a bus error
// (HardFault): flash is changed only by the boot-ROM routines.
//
// Boot: the ROM applies header word 4 (0x10001010) to CLKCR and word 5
// (0x10001014) to CGATCLR0 unless the word's bit 31 is set (that rule is
// unconfirmed, hence ChipParams::bootBit31Keeps), then starts the image at
// 0x10001000 with SP from word 0 and PC from word 1.
//
// Time: the core counts cycles at the current MCLK (8.192 GHz / (256*IDIV +
// FDIV)); the chip converts between cycles and picoseconds and rebases when
// CLKCR changes. A system reset (AIRCR.SYSRESETREQ) restarts from the ROM
// with flash and SRAM kept and every peripheral reset.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "twin/core/cpu.h"
#include "twin/xmc1300/peripherals.h"
#include "twin/xmc1300/scheduler.h"
#include "twin/xmc1300/usic.h"
#include "twin/xmc1300/wdt.h"

namespace twin::xmc1300 {

// Results of the boot-ROM flash routines.
enum : uint32_t {
  NVM_PASS = 0x00010000,
  NVM_E_FAIL = 0x80010001,
  NVM_E_SRC_AREA_EXCCEED = 0x80010003,
  NVM_E_SRC_ALIGNMENT = 0x80010004,
  NVM_E_NVM_FAIL = 0x80010005,
  NVM_E_VERIFY = 0x80010006,
  NVM_E_DST_AREA_EXCEED = 0x80010009,
  NVM_E_DST_ALIGNMENT = 0x80010010,
};

constexpr uint32_t kRomBase = 0x00000000, kRomSize = 8 * 1024;
constexpr uint32_t kFlashBase = 0x10000000, kUserFlash = 0x10001000;
constexpr uint32_t kSramBase = 0x20000000, kSramSize = 16 * 1024;
constexpr uint32_t kPageSize = 256;

struct ChipParams {
  // Flash timing and erased value are unconfirmed figures (datasheet recall).
  double pageEraseMs = 7.0;
  double blockWriteMs = 0.1;  // one 16-byte block; a page is 16 blocks
  uint8_t erasedValue = 0xFF;
  unsigned flashWaitStates = 1;   // applied while MCLK is above 16 MHz
  uint32_t userFlashBytes = 200 * 1024;
  bool bootBit31Keeps = true;     // header word bit 31 = leave the register as is
  // How much of a page a power cut inside a flash operation leaves done: the
  // first N bytes programmed (or erased), the rest as before (0..256).
  unsigned powerCutTearBytes = 128;
  bool fastForward = true;
  // Watchdog (unconfirmed figures): its clock, the standby clock of 32.768 kHz
  // (the real one is an internal oscillator of some percent tolerance); its
  // clock gate in CGATSTAT0 (-1 = never gated).
  double wdtClockHz = 32768.0;
  int wdtGateBit = 9;
  // Reset causes in SCU RSTSTAT (unconfirmed bit positions): power-on,
  // system reset request (AIRCR.SYSRESETREQ), core lock-up, watchdog.
  unsigned rstPowerOnBit = 0, rstSystemBit = 2, rstLockupBit = 3, rstWatchdogBit = 5;
  // RSTCON's enable of the lock-up reset (unconfirmed position; 0 after reset):
  // with it set, a core lock-up resets the chip and RSTSTAT gains rstLockupBit.
  unsigned rstconLockupBit = 1;
  // Whether the ROM's program routine erases the page first only when a bit
  // must return to its erased state (false) or always (true): unconfirmed, so
  // the power-cut sweeps run under both.
  bool programAlwaysErases = false;
};

// Emulator gaps and firmware errors, counted per chip; tests require both 0.
struct Diag {
  // What a message reports, so a caller can act on the kind, not the words.
  enum class Kind : uint8_t { Note, Gap, FirmwareError, Lockup };
  unsigned gaps = 0, firmwareErrors = 0;
  std::vector<std::string> messages;  // the first 200, each prefixed by its kind
  std::vector<Kind> kinds;            // one per message
  std::function<void(const std::string&)> sink;  // e.g. print to stderr
  // Set while a debugger holds the chip: what its reads and writes run into
  // (an unmodelled register, a gated peripheral) is told to the sink, not
  // counted against the firmware.
  bool debugger = false;
  void gap(const std::string& what);
  // A lock-up is a firmware error of its own kind.
  void firmwareError(const std::string& what, Kind kind = Kind::FirmwareError);
  void note(const std::string& text, Kind kind = Kind::Note);

 private:
  bool suppressedNoted_ = false;
};

// One call of a boot-ROM flash routine. A program call that had to erase the
// page first is one record but two flash operations (erasedFirst): the
// counter of flash operations (Chip::flashOpCount) counts each step.
struct FlashOp {
  enum Kind : uint8_t { Erase, Program } kind;
  uint32_t address;
  uint32_t result;
  Ps start, end;
  bool erasedFirst = false;
  bool cut = false;  // a power cut ended it
};

// A power cut inside a flash operation (fault injection).
struct PowerCut {
  uint64_t op;              // the flash operation's number (1 = the chip's first)
  FlashOp::Kind step;       // the step that was cut (Erase also for a program's erase step)
  uint32_t address;         // page
  unsigned bytesDone;       // prefix of the page erased (Erase) or written (Program)
  Ps at;                    // when the power went
};

class Chip {
 public:
  enum class State : uint8_t { Running, Exited, LockedUp, Off };

  explicit Chip(std::string name, ChipParams params = {});
  ~Chip();
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  const std::string& name() const { return name_; }
  const ChipParams& params() const { return params_; }
  core::Cpu& cpu() { return *cpu_; }
  const core::Cpu& cpu() const { return *cpu_; }
  Diag& diag() { return diag_; }

  // --- time ---
  Ps now() const { return timeAt(cpu_->cycles()); }
  Ps timeAt(uint64_t cycle) const;
  uint64_t cycleAt(Ps t) const;  // first cycle at or after t
  uint32_t mclkHz() const;
  Ps cyclePs() const;            // duration of one MCLK cycle (rounded)
  void schedule(Ps t, std::function<void()> fn);
  Scheduler& scheduler() { return sched_; }
  void clockChanged(uint64_t atCycle);  // SCU: CLKCR changed at that cycle

  // --- running ---
  // Power-on: SRAM cleared, peripherals and core reset, boot from ROM.
  void powerOn();
  // System reset: flash and SRAM kept, peripherals and core reset; RSTSTAT
  // gains the system reset request's bit.
  void systemReset();
  // The watchdog's reset: as systemReset, RSTSTAT gains the watchdog's bit.
  void watchdogReset();
  unsigned watchdogResets() const { return watchdogResets_; }
  unsigned lockupResets() const { return lockupResets_; }
  // A reset from outside the core (the reset pin): flash and SRAM kept;
  // RSTSTAT gains `causeBit` (test benches name the cause they mean).
  void pinReset(unsigned causeBit) { reset(causeBit); }
  // Power cut (fault injection): the chip does nothing until powerOn().
  void powerOff();
  // A power cut at instant `at` (at most now()): a flash operation busy at that
  // instant is left torn.
  void powerOffAt(Ps at);
  State state() const { return state_; }
  unsigned resets() const { return resets_; }
  // Runs until now() >= t. Returns false if requestYield() or a debugger's
  // stop (a breakpoint or watchpoint of the core) ended it early.
  bool runUntil(Ps t);
  void requestYield();
  // The last runUntil() ended on a debugger's stop (core's debugEvent()); the
  // next runUntil() goes on from there.
  bool debugHalted() const { return debugHalted_; }
  // One instruction for a debugger, with the events it makes due run and a
  // reset, exit or lock-up taken as runUntil() takes them. A chip that is not
  // running (off, exited, locked up) stays where it is.
  core::StopReason step();
  void setFastForward(bool on) { cpu_->setFastForward(on); }
  int exitStatus() const { return cpu_->exitStatus(); }
  // The core's cycle count when its program exited (semihosting), 0 before: an exited chip's
  // clock goes on with the bench's, so cycles() alone does not say when.
  uint64_t exitCycles() const { return exitCycles_; }
  const std::string& semihostOutput() const { return semihost_; }

  // --- memory ---
  std::vector<uint8_t>& flash() { return flash_; }  // raw image from 0x10000000
  uint32_t flashEnd() const { return kFlashBase + uint32_t(flash_.size()); }
  void loadFlash(uint32_t addr, const uint8_t* data, size_t n);  // provisioning, no timing
  void eraseAllFlash();
  uint8_t* sram() { return sram_.data(); }
  // Debug read of ROM, flash or SRAM (no side effects); false if unmapped.
  bool peek32(uint32_t addr, uint32_t& value) const;

  // --- flash operations (through the ROM routines) ---
  // Flash operations are page erases and page programs, counted from the
  // chip's construction; a program routine that erases first counts two.
  // Refused calls (bad address or source) are no operation.
  const std::vector<FlashOp>& flashOps() const { return flashOps_; }
  uint64_t flashOpCount() const { return flashOpCount_; }
  std::function<void(const FlashOp&)> onFlashChanged;  // after every call that touched the flash
  std::function<void(const FlashOp&)> onFlashOp;       // the same, for observers (the bench's VCD)
  // Fault injection: the n-th operation from now (1 = next) is cut by a power
  // loss part way (ChipParams::powerCutTearBytes); the chip then stays off
  // until powerOn(). onPowerCut is told at the cut.
  void cutPowerAtFlashOp(uint64_t n) { powerCutAt_ = flashOpCount_ + n; }
  void setPowerCutTearBytes(unsigned n) { params_.powerCutTearBytes = n > kPageSize ? kPageSize : n; }
  std::function<void(const PowerCut&)> onPowerCut;
  // Fault injection: the n-th operation from now fails with code (a program's
  // erase step failing fails the routine before anything is written).
  void failFlashOp(uint64_t n, uint32_t code) { failAt_ = flashOpCount_ + n, failCode_ = code; }

  // --- peripherals ---
  Scu& scu() { return *scu_; }
  Port& port(unsigned n) { return *ports_[n]; }
  UsicModule& usic0() { return *usic_; }
  UsicChannel& usic(unsigned ch) { return usic_->channel(ch); }
  Vadc& vadc() { return *vadc_; }
  MathUnit& math() { return *math_; }
  NvmCtrl& nvm() { return *nvm_; }
  Wdt& wdt() { return *wdt_; }
  const Wdt& wdt() const { return *wdt_; }
  // A locked-up core that the running watchdog will reset (not the end of a run).
  bool lockupEndsInReset() const { return state_ == State::LockedUp && wdt_->resetAt() != kNever; }
  void raiseIrq(unsigned irq) { cpu_->setIrqPending(irq); }
  // Every access of a peripheral register goes to trace while it is set
  // (nullptr: none; not owned).
  void setIoTrace(IoTrace* trace) { ioTrace_ = trace; }
  IoTrace* ioTrace() const { return ioTrace_; }

 private:
  void buildRom();
  void resetPeripherals();
  void reset(unsigned causeBit);
  void bootCore();
  core::BkptAction onBkpt(core::Cpu& cpu, uint8_t imm);
  uint32_t romErase(uint32_t page, Ps& busy);
  // One erase step of a page; false when a power cut or an injected failure ended it.
  bool eraseStep(uint32_t page, Ps start, Ps& busy, uint32_t& result, bool& cut);
  uint32_t romProgram(uint32_t src, uint32_t dst, Ps& busy);
  bool flashOpStart(FlashOp::Kind kind, uint32_t page, uint32_t src, uint32_t& result);
  uint64_t psToCycles(Ps d) const;
  void settle(core::StopReason r);

  std::string name_;
  ChipParams params_;
  Diag diag_;
  std::unique_ptr<core::Cpu> cpu_;
  Scheduler sched_;
  std::vector<uint8_t> rom_, flash_, sram_;
  std::unique_ptr<Unmodelled> unmodelled_;
  std::unique_ptr<Scu> scu_;
  std::unique_ptr<Port> ports_[3];
  std::unique_ptr<UsicModule> usic_;
  std::unique_ptr<Vadc> vadc_;
  std::unique_ptr<MathUnit> math_;
  std::unique_ptr<NvmCtrl> nvm_;
  IoTrace* ioTrace_ = nullptr;
  std::unique_ptr<Wdt> wdt_;
  // time base: t = basePs + (cycles - baseCycles) * div * 125000 / 1024
  uint64_t baseCycles_ = 0;
  Ps basePs_ = 0;
  uint32_t div_ = 1024;
  bool inRun_ = false, yield_ = false, debugHalted_ = false;
  Ps runDeadline_ = 0;
  State state_ = State::Running;
  uint64_t exitCycles_ = 0;
  unsigned resets_ = 0, watchdogResets_ = 0, lockupResets_ = 0;
  std::string semihost_;
  std::vector<FlashOp> flashOps_;
  // The page of the last flash operation as it was before it, so that a power
  // cut at an instant inside the operation's busy time tears it (the routine
  // itself works at once in emulated time).
  struct InFlight {
    uint32_t page = 0;
    Ps start = 0, eraseEnd = 0, end = 0;
    bool program = false;
    std::array<uint8_t, kPageSize> before{}, after{};
  } inFlight_;
  void tearInFlight(Ps at);
  uint64_t flashOpCount_ = 0, powerCutAt_ = 0, failAt_ = 0;
  uint32_t failCode_ = 0;
};

}  // namespace twin::xmc1300
