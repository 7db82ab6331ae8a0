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
};

// Fast-forward and devices: a device whose readIsPure() is true promises that
// the value it returns changes only at events the chip schedules; the chip
// must pass such an event's time as run()'s deadline (or lower it with
// limitRun), so that no skipped iteration could have seen the new value.

// Cpu::create() makes its own memory map (see bus.h); chips and tests fill it
// through Cpu::bus() with mapMemory and mapDevice.
}  // namespace twin::core
