// An ARMv6-M (Cortex-M0) core: registers, Thumb interpreter, exception model,
// NVIC, SCB and SysTick. One instance per chip, no global state.
//
// This header is the contract between the core and the chip model; the core
// may add members but keeps these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "twin/core/bus.h"

namespace twin::core {

enum class StopReason : uint8_t {
  Deadline,       // cycles() reached the deadline of run()
  Exit,           // semihosting SYS_EXIT / SYS_EXIT_EXTENDED; see exitStatus()
  Lockup,         // fault while in HardFault or NMI (ARMv6-M lock-up)
  ResetRequest,   // AIRCR.SYSRESETREQ written; the chip decides what a reset means
  Halted,         // a hook asked the core to stop (see Cpu::stop)
};

// What a BKPT hook decided.
enum class BkptAction : uint8_t {
  Resume,     // continue after the BKPT instruction (PC += 2)
  Fault,      // behave as the chip does without a debugger: HardFault
  Stop,       // stop run() with StopReason::Halted, PC left on the BKPT
};

// Debugging: why the last run() or step() returned StopReason::Halted on a
// debugger's account (Kind::None: it was not the debugger's stop).
enum class WatchKind : uint8_t { Write, Read, Access };
struct DebugEvent {
  enum class Kind : uint8_t {
    None,
    HaltRequest,     // requestHalt()
    SoftBreakpoint,  // a BKPT that setSoftBreakpoint() placed; PC is on it
    HardBreakpoint,  // fetch from a setHardBreakpoint() address; PC is on it, not executed
    Watchpoint,      // a data access hit a watchpoint; PC is after the accessing instruction
  };
  Kind kind = Kind::None;
  uint32_t address = 0;  // breakpoint address, or the watchpoint's start address
  WatchKind watch = WatchKind::Write;  // for a watchpoint: the kind it was set with
};

class Cpu {
 public:
  static std::unique_ptr<Cpu> create();
  virtual ~Cpu() = default;

  // The memory map the core reads and writes (the core's own system control
  // space, 0xE000E000-0xE000EFFF, is handled inside the core and wins).
  virtual Bus& bus() = 0;

  // Power-on or system reset of the core: registers, NVIC, SCB and SysTick to
  // their reset values, then MSP from word 0 and PC from word 1 of the vector
  // table at address 0. cycles() is not reset (time goes on across resets).
  virtual void reset() = 0;

  // Runs until cycles() >= deadline or a stop. With fast-forward on, an idle
  // loop (whole architectural state unchanged, no store, no side-effecting
  // read) may be skipped ahead exactly, in whole loop iterations, towards the
  // deadline; SysTick is accounted for.
  virtual StopReason run(uint64_t deadline) = 0;
  // Lowers the deadline of the run() in progress (a device write that
  // schedules an earlier event calls this). No effect outside run().
  virtual void limitRun(uint64_t deadline) = 0;
  // Asks the run() in progress to return with Halted after this instruction.
  virtual void stop() = 0;
  virtual void setFastForward(bool on) = 0;
  // Hot register-only loops run as host code (on by default where the host
  // allows it); off, every instruction goes through the interpreter. Same
  // results and cycles either way.
  virtual void setTranslation(bool on) = 0;
  // Blocks translated so far (each translation of changed code counts anew).
  virtual uint64_t translatedBlocks() const = 0;

  virtual uint64_t cycles() const = 0;
  // Time that passes without instructions (a boot-ROM routine working).
  virtual void addCycles(uint64_t n) = 0;

  // External interrupt lines 0..31 (NVIC). A pulse sets the pending bit.
  virtual void setIrqPending(unsigned irq) = 0;
  virtual bool irqEnabled(unsigned irq) const = 0;
  virtual bool irqPending(unsigned irq) const = 0;

  // Registers: 0..12, 13 = SP (current), 14 = LR, 15 = PC.
  virtual uint32_t reg(unsigned n) const = 0;
  virtual void setReg(unsigned n, uint32_t value) = 0;
  virtual uint32_t xpsr() const = 0;
  virtual uint32_t msp() const = 0;
  virtual uint32_t psp() const = 0;
  virtual uint32_t control() const = 0;
  virtual bool primask() const = 0;
  // 0 in thread mode, else the active exception number (IPSR).
  virtual unsigned ipsr() const = 0;
  virtual bool lockedUp() const = 0;

  // BKPT hook: imm is the instruction's 8-bit immediate. Without a hook, or
  // for imm 0xAB when semihosting is off, BKPT faults.
  virtual void setBkptHook(std::function<BkptAction(Cpu&, uint8_t imm)> hook) = 0;
  // ARM semihosting through BKPT 0xAB (SYS_WRITEC, SYS_WRITE0, SYS_WRITE to
  // handles 1/2, SYS_EXIT, SYS_EXIT_EXTENDED). Output goes to the sink.
  virtual void enableSemihosting(std::function<void(const std::string&)> output) = 0;
  virtual int exitStatus() const = 0;

  // Last refused access (address), for diagnostics of a fault.
  virtual uint32_t lastBusError() const = 0;
  // Instructions executed since creation (for MIPS figures).
  virtual uint64_t instructions() const = 0;

  // --- additions -------------------------------------------------------
  // In WFI/WFE (or sleep-on-exit), waiting for an interrupt.
  virtual bool sleeping() const = 0;
  // SysTick CALIB (0xE000E01C) as the chip wires it. Both CLKSOURCE
  // settings count processor cycles: the reference clock is not modelled.
  virtual void setSysTickCalib(uint32_t value) = 0;
  // Cycles jumped over by idle fast-forward (diagnostics and benchmarks).
  virtual uint64_t fastForwardedCycles() const = 0;
  // Sets the condition flags N, Z, C, V from bits 31:28 (tests, debuggers).
  virtual void setApsr(uint32_t flags) = 0;
  // Refused or unmapped accesses so far (each took a fault).
  virtual uint64_t busErrorCount() const = 0;
  // SysTick CSR as the guest would read it, without clearing COUNTFLAG
  // (which may lag until the next guest access); ENABLE/TICKINT/CLKSOURCE
  // are exact. For tests that check what firmware left switched on.
  virtual uint32_t sysTickCsr() const = 0;

  // --- debugging ------------------------------------------------------------
  // None of this costs the interpreter anything until it is used.
  //
  // Halt from any thread: the run() in progress returns Halted (debugEvent()
  // HaltRequest) at its next service point: at the latest when it reaches its
  // deadline or a SysTick zero, so embedders run in slices. A request made
  // outside run() makes the next run() return at once, before any instruction.
  virtual void requestHalt() = 0;
  // Withdraws a request that came too late to matter (the core had stopped
  // for another reason); an embedder calls it before it lets the core run on.
  virtual void cancelHaltRequest() = 0;
  // One instruction (or, when an exception is due first, its entry: PC is then
  // on the handler's first instruction). Returns Deadline when done, or the
  // reason run() would give (Exit, Lockup, ResetRequest, Halted).
  virtual StopReason step() = 0;
  virtual DebugEvent debugEvent() const = 0;
  // Software breakpoint: writes a BKPT over the halfword at addr and puts the
  // original back on removal. Only a BKPT at such an address is the
  // debugger's; every other BKPT still goes to the hook. False if addr is not
  // writable memory (use a hardware breakpoint there).
  virtual bool setSoftBreakpoint(uint32_t addr, bool on) = 0;
  // Hardware breakpoints (fetch address compare), at most kHardBreakpoints;
  // false when all are in use.
  static constexpr unsigned kHardBreakpoints = 4;
  virtual bool setHardBreakpoint(uint32_t addr, bool on) = 0;
  // Data watchpoints on [addr, addr+len), at most kWatchpoints (as the M0's
  // DWT has two comparators); false when both are in use. Instruction
  // fetches and debugger accesses never hit them.
  static constexpr unsigned kWatchpoints = 2;
  virtual bool setWatchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool on) = 0;
  // Removes every breakpoint (restoring memory) and watchpoint.
  virtual void clearDebugPoints() = 0;
  // Debugger access through the core's bus: memory directly (no cycles, no
  // faults; software breakpoints read as the original code), devices through
  // Device::debugRead/debugWrite. Writes to read-only memory are refused.
  // Both return how many bytes were transferred before the first refusal.
  virtual uint32_t debugRead(uint32_t addr, uint8_t* buf, uint32_t len) = 0;
  virtual uint32_t debugWrite(uint32_t addr, const uint8_t* buf, uint32_t len) = 0;
  // Special registers as a debugger writes them. xPSR: the flags and the
  // Thumb bit (IPSR follows the exception state and is not writable).
  // CONTROL: SPSEL, in thread mode only (as MSR).
  virtual void setXpsr(uint32_t value) = 0;
  virtual void setMsp(uint32_t value) = 0;
  virtual void setPsp(uint32_t value) = 0;
  virtual void setPrimask(bool on) = 0;
  virtual void setControl(uint32_t value) = 0;
};

// Fast-forward and devices: a device whose readIsPure() is true promises that
// the value it returns changes only at events the chip schedules; the chip
// must pass such an event's time as run()'s deadline (or lower it with
// limitRun), so that no skipped iteration could have seen the new value.

// Cpu::create() makes its own memory map (see bus.h); chips and tests fill it
// through Cpu::bus() with mapMemory and mapDevice.
}  // namespace twin::core
