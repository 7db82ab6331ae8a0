// The core's debug hooks, as a debugger (the GDB server) uses them:
// breakpoints, watchpoints, halt from another thread, step, and the
// debugger's own memory and register access.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "twin/core/cpu.h"

namespace {

using namespace twin::core;
using Kind = DebugEvent::Kind;

// Drives a Cpu through its public debug calls and checks what a debugger would observe. A test
// builds a Rig, which lays out a vector table and maps flash, RAM and a counting device, then
// hands halfwords to code(), which stores them at the start address and resets the core. The tests
// then arm breakpoints or watchpoints, call run() or step(), and read the StopReason together with
// debugEvent() and the registers. run() takes an absolute cycle count, so later runs in a test add
// to cycles() or pass a larger number.
constexpr uint16_t kNop = 0xBF00;

// Code in read-only flash at 0x100 or in RAM at 0x20000100; RAM data at
// 0x20000800; a device at 0x40000000 that counts its accesses.
class Rig {
 public:
  static constexpr uint32_t kFlashCode = 0x100, kRam = 0x20000000, kRamCode = kRam + 0x100, kData = kRam + 0x800,
                            kDev = 0x40000000;
  // Keeps firmware reads and debugger reads in separate counters, so a test can tell which path
  // reached the device and whether a watched access was made twice. All accesses succeed, and
  // reads give 0x5A.
  class Counter final : public Device {
   public:
    unsigned reads = 0, writes = 0, debugReads = 0;
    bool read(uint32_t, unsigned, uint32_t& v, uint64_t) override {
      ++reads;
      v = 0x5A;
      return true;
    }
    bool write(uint32_t, unsigned, uint32_t, uint64_t) override {
      ++writes;
      return true;
    }
    bool debugRead(uint32_t, unsigned, uint32_t& v, uint64_t) override {
      ++debugReads;
      v = 0x5A;
      return true;
    }
  };

  // Writes the vectors straight into the flash vector, which the bus rule WriteRule::Fault does
  // not affect. The bus gets raw pointers to flash, ram and dev, so neither vector may be resized
  // afterwards.
  explicit Rig(bool codeInRam = false) : cpu(Cpu::create()), flash(0x1000), ram(0x1000) {
    uint32_t start = codeInRam ? kRamCode : kFlashCode;
    put(flash, 0, kRam + 0xFF0);
    // Bit 0 of a vector is the Thumb bit, which a Cortex-M needs set: code at 0x100 is entered
    // through 0x101.
    put(flash, 4, start | 1);
    put(flash, 12, 0x800 | 1);       // HardFault: b . at 0x800
    put(flash, 16 * 4, 0x810 | 1);   // IRQ 0: b . at 0x810
    put16(flash, 0x800, 0xE7FE);
    put16(flash, 0x810, 0xE7FE);
    cpu->bus().mapMemory(0, 0x1000, flash.data(), WriteRule::Fault);
    cpu->bus().mapMemory(kRam, 0x1000, ram.data(), WriteRule::Allow);
    cpu->bus().mapDevice(kDev, 0x1000, &dev);
  }
  // Finds the place for the code from the reset vector the constructor wrote, with the Thumb bit
  // masked off. The reset comes last so that the core starts from the vectors with the new code in
  // place and SP at 0x20000FF0.
  void code(const std::vector<uint16_t>& hw) {
    bool inRam = (word(4) & ~1u) == kRamCode;
    uint32_t off = inRam ? kRamCode - kRam : kFlashCode;
    for (uint16_t h : hw) put16(inRam ? ram : flash, off, h), off += 2;
    cpu->reset();
  }
  uint32_t word(uint32_t a) {
    uint32_t v;
    std::memcpy(&v, &flash[a], 4);
    return v;
  }
  static void put(std::vector<uint8_t>& m, uint32_t off, uint32_t v) { std::memcpy(&m[off], &v, 4); }
  static void put16(std::vector<uint8_t>& m, uint32_t off, uint16_t v) { std::memcpy(&m[off], &v, 2); }

  std::unique_ptr<Cpu> cpu;
  std::vector<uint8_t> flash, ram;
  Counter dev;
};

TEST(DebugBreakpoints, HardwareBreakpointStopsBeforeTheInstructionEveryTimeItIsReached) {
  Rig m;
  // 0x100 movs r0,#0; 0x102 adds r0,#1; 0x104 b 0x102
  m.code({0x2000, 0x3001, 0xE7FD});
  ASSERT_TRUE(m.cpu->setHardBreakpoint(0x102, true));
  // The values 0, 1, 2 count the passes: a step runs the ADDS and leaves the PC on the branch at
  // 0x104, and the next run takes that branch and halts at 0x102 again.
  for (uint32_t expected : {0u, 1u, 2u}) {
    ASSERT_EQ(m.cpu->run(m.cpu->cycles() + 1000), StopReason::Halted);
    EXPECT_EQ(m.cpu->debugEvent().kind, Kind::HardBreakpoint);
    EXPECT_EQ(m.cpu->debugEvent().address, 0x102u);
    EXPECT_EQ(m.cpu->reg(15), 0x102u);
    EXPECT_EQ(m.cpu->reg(0), expected) << "the breakpointed ADDS has not run yet";
    // Continuing without a step stops at once; a step gets past it (as GDB does).
    ASSERT_EQ(m.cpu->run(m.cpu->cycles() + 1000), StopReason::Halted);
    EXPECT_EQ(m.cpu->reg(0), expected);
    EXPECT_EQ(m.cpu->step(), StopReason::Deadline);
    EXPECT_EQ(m.cpu->reg(15), 0x104u);
  }
  // With the breakpoint gone the loop runs to its deadline, and the event must go back to None
  // rather than keep the last hit.
  ASSERT_TRUE(m.cpu->setHardBreakpoint(0x102, false));
  EXPECT_EQ(m.cpu->run(m.cpu->cycles() + 1000), StopReason::Deadline);
  EXPECT_EQ(m.cpu->debugEvent().kind, Kind::None);
}

TEST(DebugBreakpoints, AtMostFourHardwareBreakpoints) {
  Rig m;
  // Fills the slots with consecutive halfword addresses from 0x200, so that 0x300 below finds none
  // free until 0x202 is given up.
  for (uint32_t a = 0; a < Cpu::kHardBreakpoints; ++a) EXPECT_TRUE(m.cpu->setHardBreakpoint(0x200 + 2 * a, true));
  EXPECT_TRUE(m.cpu->setHardBreakpoint(0x200, true)) << "setting one again takes no slot";
  EXPECT_FALSE(m.cpu->setHardBreakpoint(0x300, true));
  EXPECT_TRUE(m.cpu->setHardBreakpoint(0x202, false));
  EXPECT_TRUE(m.cpu->setHardBreakpoint(0x300, true));
}

TEST(DebugBreakpoints, SoftwareBreakpointIsTheDebuggersOnlyAtItsAddress) {
  Rig m(true);
  // nop; bkpt 0x42 (the firmware's own); nop; nop
  m.code({kNop, 0xBE42, kNop, kNop});
  unsigned hookCalls = 0;
  // Resume lets the core go on past the firmware's BKPT. If the debugger's own BKPT were passed
  // here too, hookCalls would reach 2.
  m.cpu->setBkptHook([&](Cpu&, uint8_t imm) {
    EXPECT_EQ(imm, 0x42);
    ++hookCalls;
    return BkptAction::Resume;
  });
  // The fourth halfword, a NOP at 0x20000106, so the firmware's BKPT at 0x20000102 is met first in
  // the same run.
  const uint32_t bp = Rig::kRamCode + 6;
  ASSERT_TRUE(m.cpu->setSoftBreakpoint(bp, true));
  uint16_t raw, seen;
  // Reads the backing buffer directly, since debugRead hides the planted instruction.
  std::memcpy(&raw, &m.ram[bp - Rig::kRam], 2);
  EXPECT_EQ(raw & 0xFF00, 0xBE00) << "a BKPT is in memory";
  ASSERT_EQ(m.cpu->debugRead(bp, reinterpret_cast<uint8_t*>(&seen), 2), 2u);
  EXPECT_EQ(seen, kNop) << "the debugger reads the code under its breakpoint";

  ASSERT_EQ(m.cpu->run(1000), StopReason::Halted);
  EXPECT_EQ(m.cpu->debugEvent().kind, Kind::SoftBreakpoint);
  EXPECT_EQ(m.cpu->reg(15), bp);
  EXPECT_EQ(hookCalls, 1u) << "the firmware's BKPT still went to the hook";

  // Removal has to put the saved halfword back, or the program would keep a BKPT nobody owns.
  ASSERT_TRUE(m.cpu->setSoftBreakpoint(bp, false));
  std::memcpy(&raw, &m.ram[bp - Rig::kRam], 2);
  EXPECT_EQ(raw, kNop);
  EXPECT_FALSE(m.cpu->setSoftBreakpoint(Rig::kFlashCode, true)) << "read-only flash needs a hardware breakpoint";
}

// Runs one access per case, against RAM and against a device, with a fresh Rig each time so that
// no watchpoint or counter carries over. A miss simply runs on to the deadline at cycle 100.
TEST(DebugWatchpoints, KindAndAccessDecideAHit) {
  struct Case {
    const char* what;
    WatchKind kind;
    uint16_t op;      // at 0x100, r1 = the address
    uint32_t offset;  // of the access from the watched word
    bool hit;
  };
  const Case cases[] = {
      {"write watch, STR", WatchKind::Write, 0x6008, 0, true},
      {"write watch, LDR", WatchKind::Write, 0x6808, 0, false},
      {"read watch, LDR", WatchKind::Read, 0x6808, 0, true},
      {"read watch, STR", WatchKind::Read, 0x6008, 0, false},
      {"access watch, STR", WatchKind::Access, 0x6008, 0, true},
      {"access watch, LDRB", WatchKind::Access, 0x7808, 0, true},
      {"byte inside the range", WatchKind::Write, 0x7008, 3, true},
      {"word after the range", WatchKind::Access, 0x6008, 4, false},
      {"word before the range", WatchKind::Access, 0x6808, static_cast<uint32_t>(-4), false},
      {"STM over the range", WatchKind::Write, 0xC10C, static_cast<uint32_t>(-4), true},  // stm r1!, {r2, r3}
  };
  for (const Case& c : cases) {
    // The device base is 0x10 into its mapping, so the cases with offset -4 still land on the
    // device, at 0x4000000C.
    for (uint32_t base : {Rig::kData, Rig::kDev + 0x10}) {
      // The STM stores two words, which would break the check below that the device sees a single
      // access.
      if (base == Rig::kDev + 0x10 && c.op == 0xC10C) continue;
      Rig m;
      m.code({c.op, kNop, kNop, kNop});
      // For the STM case r1 is base - 4: r2 goes to base - 4, outside the range, and r3 to base,
      // which makes the hit.
      m.cpu->setReg(1, base + c.offset);
      ASSERT_TRUE(m.cpu->setWatchpoint(base, 4, c.kind, true));
      StopReason r = m.cpu->run(100);
      bool onDevice = base == Rig::kDev + 0x10;
      EXPECT_EQ(r == StopReason::Halted, c.hit) << c.what << (onDevice ? " (device)" : "");
      if (c.hit) {  // NOLINT
        EXPECT_EQ(m.cpu->debugEvent().kind, Kind::Watchpoint) << c.what;
        // The event carries the start of the watched range, not the accessed address: the byte
        // store to base + 3 also reports base.
        EXPECT_EQ(m.cpu->debugEvent().address, base);
        EXPECT_EQ(m.cpu->debugEvent().watch, c.kind);
        EXPECT_EQ(m.cpu->reg(15), 0x102u) << c.what << ": stops after the accessing instruction";
      }
      if (onDevice) {
        EXPECT_EQ(m.dev.reads + m.dev.writes, 1u) << c.what << ": the access happens once";
      }
      // IPSR 0 means the core is still in thread mode, so the watched access was not turned into a
      // fault.
      EXPECT_EQ(m.cpu->ipsr(), 0u) << c.what;
    }
  }
}

TEST(DebugWatchpoints, TwoComparatorsAndRemovalRestoresFullSpeedPaths) {
  Rig m;
  // str r0,[r1]; b .-2 (back to the str)
  m.code({0x6008, 0xE7FD});
  m.cpu->setReg(1, Rig::kData);
  // This read watch takes the first slot and is never hit, because the loop just stores, and to
  // another address.
  EXPECT_TRUE(m.cpu->setWatchpoint(Rig::kData + 0x100, 4, WatchKind::Read, true));
  EXPECT_TRUE(m.cpu->setWatchpoint(Rig::kData, 4, WatchKind::Write, true));
  EXPECT_FALSE(m.cpu->setWatchpoint(Rig::kData + 0x200, 4, WatchKind::Write, true));
  EXPECT_EQ(m.cpu->run(100), StopReason::Halted);
  EXPECT_EQ(m.cpu->debugEvent().address, Rig::kData);
  EXPECT_TRUE(m.cpu->setWatchpoint(Rig::kData, 4, WatchKind::Write, false));
  // The read watch is still set here, so the loop must run freely with one watchpoint left in the
  // same RAM.
  EXPECT_EQ(m.cpu->run(200), StopReason::Deadline);
  m.cpu->clearDebugPoints();
  EXPECT_TRUE(m.cpu->setWatchpoint(Rig::kData + 0x200, 4, WatchKind::Write, true));
  EXPECT_TRUE(m.cpu->setWatchpoint(Rig::kData + 0x300, 4, WatchKind::Write, true));
  // Vector and stack accesses of the core still work through watched pages.
  m.cpu->clearDebugPoints();
  // SP is 0x20000FF0 and the exception frame is 32 bytes, so stacking writes 0x20000FD0 to
  // 0x20000FEF. The watched word at 0x20000FE0 is the fifth one, r12.
  EXPECT_TRUE(m.cpu->setWatchpoint(Rig::kRam + 0xFE0, 4, WatchKind::Write, true));  // in the stack frame
  m.cpu->setIrqPending(0);
  uint8_t enable[4] = {1, 0, 0, 0};
  // Bit 0 of the NVIC set-enable register enables IRQ 0, without which the pending interrupt would
  // not be taken.
  ASSERT_EQ(m.cpu->debugWrite(0xE000E100, enable, 4), 4u);
  EXPECT_EQ(m.cpu->run(m.cpu->cycles() + 100), StopReason::Halted) << "the exception's stacking hits it";
  // Exception number 16 is IRQ 0: the halt comes with the handler already entered, not halfway
  // through the stacking.
  EXPECT_EQ(m.cpu->ipsr(), 16u);
}

// The core's own interface takes a range past 4 GB as far as the top (a
// debugger server refuses it earlier); the watch overlay must not wrap.
TEST(DebugWatchpoints, ARangePastTheTopWatchesUpToItAndNothingWraps) {
  Rig m;
  m.code({0x6008, kNop});  // str r0, [r1]
  m.cpu->setReg(1, Rig::kData);
  // The end would be 0x100200000, which in 32 bits wraps to 0x200000. A wrapped range would take
  // in address 0, where the vectors and the code are.
  ASSERT_TRUE(m.cpu->setWatchpoint(0xFFF00000, 0x300000, WatchKind::Write, true));
  uint8_t b[4];
  EXPECT_EQ(m.cpu->debugRead(0, b, 4), 4u);
  EXPECT_EQ(m.cpu->run(100), StopReason::Deadline) << "address 0 is not watched";
  m.cpu->clearDebugPoints();
  EXPECT_EQ(m.cpu->debugRead(0, b, 4), 4u);
}

// Covers a request made during a run and one made between runs. It may also fall between two
// slices of the loop, where the next run() has to pick it up.
TEST(DebugHalt, RequestFromAnotherThreadStopsARunningLoop) {
  Rig m;
  m.code({0xE7FE});  // b .
  std::atomic<bool> started{false};
  std::thread other([&] {
    while (!started) std::this_thread::yield();
    m.cpu->requestHalt();
  });
  StopReason r = StopReason::Deadline;
  // The slice limit turns a lost request into a failed check instead of an endless test.
  for (int slice = 0; slice < 1000000 && r == StopReason::Deadline; ++slice) {
    // Set before run(), so the other thread does not request the halt before this loop has begun.
    started = true;
    r = m.cpu->run(m.cpu->cycles() + 10000);
  }
  other.join();
  EXPECT_EQ(r, StopReason::Halted);
  EXPECT_EQ(m.cpu->debugEvent().kind, Kind::HaltRequest);
  // A request while not running stops the next run before any instruction.
  uint64_t i0 = m.cpu->instructions();
  m.cpu->requestHalt();
  EXPECT_EQ(m.cpu->run(m.cpu->cycles() + 10000), StopReason::Halted);
  EXPECT_EQ(m.cpu->instructions(), i0);
  EXPECT_EQ(m.cpu->run(m.cpu->cycles() + 100), StopReason::Deadline) << "the request is used up";
}

TEST(DebugStep, OneInstructionOrAnExceptionEntry) {
  Rig m;
  m.code({0x2001, 0x2002, kNop});  // movs r0,#1; movs r0,#2; nop
  EXPECT_EQ(m.cpu->step(), StopReason::Deadline);
  EXPECT_EQ(m.cpu->reg(15), 0x102u);
  EXPECT_EQ(m.cpu->reg(0), 1u);
  uint8_t enable[4] = {1, 0, 0, 0};
  ASSERT_EQ(m.cpu->debugWrite(0xE000E100, enable, 4), 4u);
  // With IRQ 0 enabled and pending, the next step is spent on the exception entry: the MOVS r0, #2
  // at 0x102 stays unexecuted, so r0 and the instruction count keep their values.
  m.cpu->setIrqPending(0);
  uint64_t i0 = m.cpu->instructions();
  EXPECT_EQ(m.cpu->step(), StopReason::Deadline);
  EXPECT_EQ(m.cpu->reg(15), 0x810u) << "on the handler's first instruction";
  EXPECT_EQ(m.cpu->instructions(), i0);
  EXPECT_EQ(m.cpu->reg(0), 1u);
}

TEST(DebugAccess, MemoryAndRegistersAsADebuggerSeesThem) {
  Rig m;
  m.code({kNop, 0xE7FE});
  // Flash is read-only for the debugger too; RAM and devices are not.
  uint8_t word[4] = {1, 2, 3, 4}, back[4] = {};
  EXPECT_EQ(m.cpu->debugWrite(0x200, word, 4), 0u);
  EXPECT_EQ(m.cpu->debugWrite(Rig::kData, word, 4), 4u);
  EXPECT_EQ(m.cpu->debugRead(Rig::kData, back, 4), 4u);
  EXPECT_EQ(std::memcmp(word, back, 4), 0);
  // RAM ends at 0x20001000, so a read from 0x20000FFE gets two bytes, and the return value tells
  // the caller how many are valid.
  EXPECT_EQ(m.cpu->debugRead(Rig::kRam + 0xFFE, back, 4), 2u) << "stops where the mapping ends";
  EXPECT_EQ(m.cpu->debugRead(Rig::kDev + 4, back, 4), 4u);
  // Four bytes at an aligned address reach the device as one word access, not four byte accesses.
  EXPECT_EQ(m.dev.debugReads, 1u);
  EXPECT_EQ(m.dev.reads, 0u) << "a device's debugger path, not the firmware's";
  // SysTick's COUNTFLAG survives a debugger read of CSR.
  uint8_t st[4] = {0, 0, 0, 0};
  m.cpu->debugWrite(0xE000E014, (const uint8_t*)"\x09\0\0\0", 4);  // RVR = 9
  // TICKINT stays clear, so the timer counts without raising an exception. With a reload of 9 the
  // period is 10 cycles, and the 30 cycles run below are enough to set COUNTFLAG.
  st[0] = 5;  // ENABLE | CLKSOURCE
  m.cpu->debugWrite(0xE000E010, st, 4);
  m.cpu->run(m.cpu->cycles() + 30);
  // A firmware read of CSR clears COUNTFLAG, so a second read shows whether the first one had that
  // side effect.
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(m.cpu->debugRead(0xE000E010, st, 4), 4u);
    // COUNTFLAG is bit 16 of CSR, which is bit 0 of byte 2 in little-endian order.
    EXPECT_EQ(st[2] & 1, 1) << "COUNTFLAG, read " << k;
  }
  EXPECT_EQ(m.cpu->sysTickCsr() & 0x10000u, 0x10000u);

  // Special registers.
  m.cpu->setMsp(0x20000F00);
  m.cpu->setPsp(0x20000E00);
  // CONTROL bit 1 is SPSEL: in thread mode r13 then names PSP, while msp() still gives the other
  // stack pointer.
  m.cpu->setControl(2);
  EXPECT_EQ(m.cpu->reg(13), 0x20000E00u) << "thread mode on PSP";
  EXPECT_EQ(m.cpu->msp(), 0x20000F00u);
  m.cpu->setControl(0);
  EXPECT_EQ(m.cpu->reg(13), 0x20000F00u);
  // The low bits ask for exception number 3, which the write must ignore, or a debugger could put
  // the core into a handler it never entered.
  m.cpu->setXpsr(0xF1000000u | 0x3);
  EXPECT_EQ(m.cpu->xpsr(), 0xF1000000u) << "flags and T; IPSR stays";
  m.cpu->setPrimask(true);
  EXPECT_TRUE(m.cpu->primask());
}

}  // namespace
