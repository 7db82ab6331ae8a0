// Translated blocks (twin/core/src/jit.cpp) against the interpreter: the same
// machine run with translation on and off must agree on every register, the
// flags, the cycle and instruction counts at every stop, wherever the run's
// deadlines fall; and code changed under a translated loop (by the guest, the
// host as flash programming does, a debugger, a breakpoint) must run as
// changed. The interpreter itself is held against Unicorn and QEMU elsewhere.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "twin/core/cpu.h"

namespace {

using namespace twin::core;

constexpr uint32_t kCode = 0x100;        // flash code
constexpr uint32_t kSram = 0x20000000;
constexpr uint32_t kSramCode = 0x20000800;
constexpr uint32_t kData = 0x20000100;   // r6 points here in the random loops

struct Machine {
  std::vector<uint8_t> flash = std::vector<uint8_t>(0x1000);
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x4000);
  std::unique_ptr<Cpu> cpu = Cpu::create();
  Machine(const std::vector<uint16_t>& code, bool translate, unsigned flashWaitStates,
          uint32_t entry = kCode) {
    const uint32_t vectors[2] = {0x20004000, entry | 1};
    std::memcpy(flash.data(), vectors, sizeof vectors);
    place(entry, code);
    cpu->bus().mapMemory(0, 0x1000, flash.data(), WriteRule::Fault, flashWaitStates);
    cpu->bus().mapMemory(kSram, 0x4000, ram.data(), WriteRule::Allow);
    cpu->setTranslation(translate);
    cpu->reset();
  }
  // Writes code as the host does (loader, flash programming): straight into memory.
  void place(uint32_t addr, const std::vector<uint16_t>& code) {
    uint8_t* p = addr >= kSram ? ram.data() + (addr - kSram) : flash.data() + addr;
    std::memcpy(p, code.data(), code.size() * 2);
  }
};

struct Snapshot {
  uint32_t regs[16];
  uint32_t xpsr;
  uint64_t cycles, instructions;
  StopReason why;
  uint64_t ram;  // a hash of SRAM: stores must land as the interpreter's do
  uint64_t skipped;  // fast-forwarded cycles: the same loops skipped
  bool operator==(const Snapshot& o) const {
    return std::memcmp(regs, o.regs, sizeof regs) == 0 && xpsr == o.xpsr && cycles == o.cycles &&
           instructions == o.instructions && why == o.why && ram == o.ram && skipped == o.skipped;
  }
};

Snapshot snap(Cpu& c, StopReason why, const std::vector<uint8_t>* ram = nullptr) {
  Snapshot s{};
  // The library's hash of the bytes: a byte loop here, built at -O0 under the sanitizers,
  // took most of these tests' time (a snapshot at every stop).
  if (ram)
    s.ram = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(ram->data()), ram->size()));
  for (unsigned i = 0; i < 16; ++i) s.regs[i] = c.reg(i);
  s.xpsr = c.xpsr();
  s.cycles = c.cycles();
  s.instructions = c.instructions();
  s.why = why;
  s.skipped = c.fastForwardedCycles();
  return s;
}

std::string show(const Snapshot& s) {
  char b[512];
  int n = std::snprintf(b, sizeof b, "cyc %llu ins %llu why %d xpsr %08x pc %08x |",
                        static_cast<unsigned long long>(s.cycles), static_cast<unsigned long long>(s.instructions),
                        static_cast<int>(s.why), s.xpsr, s.regs[15]);
  for (unsigned i = 0; i < 15 && n > 0 && n < int(sizeof b); ++i)
    n += std::snprintf(b + n, sizeof b - n, " %08x", s.regs[i]);
  return b;
}

// --- random loops of translatable (and a few block-ending) instructions ------
// Writes go to r0-r5 and r8-r12; r6 is the data pointer, r7 the loop count.
uint16_t randomInstruction(std::mt19937& g) {
  auto lo = [&] { return static_cast<uint16_t>(g() % 6); };        // r0-r5
  auto any = [&] { return static_cast<uint16_t>(g() % 7); };       // r0-r6
  auto hi = [&] { uint16_t r = static_cast<uint16_t>(g() % 11); return static_cast<uint16_t>(r < 6 ? r : r + 2); };
  switch (g() % 16) {
    case 0: return static_cast<uint16_t>((g() % 3) << 11 | (g() % 32) << 6 | any() << 3 | lo());  // shifts #imm
    case 1: return static_cast<uint16_t>(0x1800 | (g() % 4) << 9 | any() << 6 | any() << 3 | lo());  // ADDS/SUBS
    case 2: return static_cast<uint16_t>(0x2000 | (g() % 4) << 11 | lo() << 8 | (g() % 256));  // #imm8
    case 3: case 4: case 5:
      return static_cast<uint16_t>(0x4000 | (g() % 16) << 6 | any() << 3 | lo());  // data processing
    case 6: {  // ADD/MOV Rd, Rm with high registers
      uint16_t d = hi(), m = static_cast<uint16_t>(g() % 13);
      return static_cast<uint16_t>((g() % 2 ? 0x4400 : 0x4600) | (d & 8) << 4 | m << 3 | (d & 7));
    }
    case 7: {  // CMP high registers
      uint16_t n = static_cast<uint16_t>(g() % 13), m = static_cast<uint16_t>(g() % 13);
      if (n < 8 && m < 8) m = 8;
      return static_cast<uint16_t>(0x4500 | (n & 8) << 4 | m << 3 | (n & 7));
    }
    case 8: return static_cast<uint16_t>(0xB200 | (g() % 4) << 6 | any() << 3 | lo());  // extensions
    case 9: {  // REV, REV16, REVSH
      static const uint16_t k[3] = {0, 1, 3};
      return static_cast<uint16_t>(0xBA00 | k[g() % 3] << 6 | any() << 3 | lo());
    }
    case 10: return static_cast<uint16_t>((g() % 2 ? 0xA000 : 0xA800) | lo() << 8 | (g() % 256));  // ADR, ADD Rd, SP
    case 11: return static_cast<uint16_t>(0xB000 | (g() % 2) << 7 | (g() % 8));  // ADD/SUB SP
    case 12: return static_cast<uint16_t>(0xD000 | (g() % 14) << 8);  // B<cond> over the next one
    case 13: {  // stores: STR/STRB/STRH Rt, [r6, #n], STR Rt, [SP, #n]
      static const uint16_t k[4] = {0x6000, 0x7000, 0x8000, 0x9000};
      uint16_t base = k[g() % 4];
      if (base == 0x9000) return static_cast<uint16_t>(base | any() << 8 | (g() % 8));
      return static_cast<uint16_t>(base | (g() % 8) << 6 | 6 << 3 | any());
    }
    case 14: {  // loads: LDR/LDRB/LDRH Rt, [r6, #n], LDR Rt, [SP, #n], LDR Rt, [PC, #n]
      static const uint16_t k[5] = {0x6800, 0x7800, 0x8800, 0x9800, 0x4800};
      uint16_t base = k[g() % 5];
      if (base == 0x9800) return static_cast<uint16_t>(base | lo() << 8 | (g() % 8));
      if (base == 0x4800) return static_cast<uint16_t>(base | lo() << 8 | (g() % 16));
      return static_cast<uint16_t>(base | (g() % 8) << 6 | 6 << 3 | lo());
    }
    default: return static_cast<uint16_t>(0x4000 | (g() % 16) << 6 | any() << 3 | lo());
  }
}

struct LoopCase {
  const char* name;
  unsigned flashWaitStates;
  bool fastForward;
  bool inSram;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class TranslatedLoops : public ::testing::TestWithParam<LoopCase> {};

// body; SUBS r7, #1; BNE body; B . (the idle end)
std::vector<uint16_t> randomLoop(std::mt19937& g, unsigned len) {
  std::vector<uint16_t> code;
  for (unsigned i = 0; i < len; ++i) code.push_back(randomInstruction(g));
  code.push_back(0x3F01);
  int back = -static_cast<int>(code.size() + 2);  // halfwords from the branch's pc + 4
  code.push_back(static_cast<uint16_t>(0xD100 | (back & 0xFF)));
  code.push_back(0xE7FE);
  return code;
}

std::vector<Snapshot> runLoop(const LoopCase& lc, const std::vector<uint16_t>& code, uint32_t seed,
                              bool translate, uint64_t* blocks) {
  const uint32_t entry = lc.inSram ? kSramCode : kCode;
  Machine m(code, translate, lc.flashWaitStates, entry);
  m.cpu->setFastForward(lc.fastForward);
  std::mt19937 g(seed);
  for (unsigned r = 0; r < 13; ++r) m.cpu->setReg(r, g());
  m.cpu->setReg(6, kData);
  m.cpu->setReg(13, 0x20002000);
  m.cpu->setReg(7, 200 + g() % 300);
  m.cpu->setApsr(g() & 0xF0000000u);
  std::vector<Snapshot> out;
  while (m.cpu->cycles() < 40000) {
    // Deadlines of every size, so that runs end inside blocks, at their last
    // instruction and at their branches.
    uint64_t q = g() % 4 == 0 ? 1 + g() % 4 : 1 + g() % 300;
    StopReason why = m.cpu->run(m.cpu->cycles() + q);
    out.push_back(snap(*m.cpu, why, &m.ram));
    if (why != StopReason::Deadline) break;
  }
  *blocks = m.cpu->translatedBlocks();
  return out;
}

TEST_P(TranslatedLoops, AgreeWithTheInterpreterAtEveryStop) {
  const LoopCase& lc = GetParam();
  uint64_t translatedTotal = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 g(seed * 7919u);
    std::vector<uint16_t> code = randomLoop(g, 2 + g() % 14);
    uint64_t on = 0, off = 0;
    std::vector<Snapshot> a = runLoop(lc, code, seed, true, &on), b = runLoop(lc, code, seed, false, &off);
    EXPECT_EQ(off, 0u);
    translatedTotal += on;
    ASSERT_EQ(a.size(), b.size()) << "seed " << seed;
    for (size_t i = 0; i < a.size(); ++i)
      ASSERT_TRUE(a[i] == b[i]) << "seed " << seed << " stop " << i << "\n  translated  " << show(a[i])
                                << "\n  interpreted " << show(b[i]);
  }
  EXPECT_GT(translatedTotal, 30u);  // the loops did run translated
}

INSTANTIATE_TEST_SUITE_P(Core, TranslatedLoops,
                         ::testing::Values(LoopCase{"flash", 0, false, false}, LoopCase{"flash_wait_state", 1, false, false},
                                           LoopCase{"fast_forward", 0, true, false}, LoopCase{"sram", 0, false, true}),
                         [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

// Fast-forward in translated loops: a pass whose stores change memory is no
// idle pass even when it ends where it began; one that stores what is there is.
TEST(TranslatedLoops, StoresThatChangeMemoryAreSideEffects) {
  struct Row {
    const char* name;
    std::vector<uint16_t> code;
    bool skips;
  };
  const Row rows[] = {
      // loop: STR r0, [r6]; STR r1, [r6]; B loop
      {"changes", {0x6030, 0x6031, 0xE7FC}, false},
      // loop: STR r1, [r6]; B loop
      {"same value", {0x6031, 0xE7FD}, true},
  };
  for (const Row& row : rows) {
    Snapshot s[2];
    for (int translate = 0; translate < 2; ++translate) {
      Machine m(row.code, translate != 0, 0);
      m.cpu->setFastForward(true);
      m.cpu->setReg(0, 1);
      m.cpu->setReg(1, 2);
      m.cpu->setReg(6, kData);
      StopReason why = StopReason::Deadline;
      for (uint64_t t = 1000; t <= 20000 && why == StopReason::Deadline; t += 1000) why = m.cpu->run(t);
      s[translate] = snap(*m.cpu, why, &m.ram);
      if (translate) {
        EXPECT_GE(m.cpu->translatedBlocks(), 1u) << row.name;
      }
    }
    EXPECT_TRUE(s[0] == s[1]) << row.name << "\n  translated  " << show(s[1]) << "\n  interpreted " << show(s[0]);
    EXPECT_EQ(s[0].skipped > 10000, row.skips) << row.name;
  }
}

// --- device accesses and calls in translated loops -----------------------------
// Polling loops read device registers and call functions; the blocks make
// those accesses through the interpreter's own handlers and must leave the
// same trace: every device access at the same cycle with the same value, and
// the same state at every stop, when a read faults or a store stops the run.
constexpr uint32_t kDev = 0x40000000;
constexpr uint32_t kHardFaultHandler = 0x200;  // B .

struct TestDevice final : Device {
  Cpu* cpu = nullptr;
  uint64_t eventAt = 0;  // STATUS (+0) reads 1 from here on: a scheduled event
  uint64_t faultAt = kNoFault;  // +12 refuses reads from here on
  static constexpr uint64_t kNoFault = ~uint64_t{0};
  uint32_t counter = 0;  // +4 counts its reads
  struct Access {
    uint32_t addr, value;
    bool write;
    uint64_t cycle;
    bool operator==(const Access& o) const {
      return addr == o.addr && value == o.value && write == o.write && cycle == o.cycle;
    }
  };
  std::vector<Access> log;
  bool read(uint32_t addr, unsigned, uint32_t& value, uint64_t cycle) override {
    switch (addr - kDev) {
      case 0: value = cycle >= eventAt; break;
      case 4: value = ++counter; break;
      case 12:
        if (cycle >= faultAt) return false;
        value = 7;
        break;
      default: value = 0; break;
    }
    log.push_back({addr, value, false, cycle});
    return true;
  }
  // +8: a write of a value ending in 0xF stops the run, one ending in 7 ends
  // it 3 cycles on (a device scheduling an earlier event).
  bool write(uint32_t addr, unsigned, uint32_t value, uint64_t cycle) override {
    log.push_back({addr, value, true, cycle});
    if (addr - kDev == 8 && (value & 15) == 15) cpu->stop();
    if (addr - kDev == 8 && (value & 15) == 7) cpu->limitRun(cycle + 3);
    return true;
  }
  bool readIsPure(uint32_t addr) const override { return addr - kDev == 0; }
};

struct DeviceLoop {
  const char* name;
  std::vector<uint16_t> code;  // at kCode; r1 = kDev
  bool fastForward;
  unsigned deviceWaitStates;
  uint64_t faultAt;
  uint32_t sp = 0x20002000;  // just above a page boundary: the stack words cross it
};

void PrintTo(const DeviceLoop& d, std::ostream* os) { *os << d.name; }

class TranslatedDeviceLoops : public ::testing::TestWithParam<DeviceLoop> {};

struct DeviceRun {
  std::vector<Snapshot> stops;
  std::vector<TestDevice::Access> log;
  uint64_t blocks = 0;
};

DeviceRun runDeviceLoop(const DeviceLoop& d, uint32_t seed, bool translate) {
  Machine m(d.code, translate, 0);
  m.place(kHardFaultHandler, {0xE7FE});
  const uint32_t hardFault = kHardFaultHandler | 1;
  std::memcpy(m.flash.data() + 12, &hardFault, 4);
  TestDevice dev;
  dev.cpu = m.cpu.get();
  std::mt19937 g(seed);
  dev.eventAt = 3000 + g() % 4000;
  dev.faultAt = d.faultAt;
  m.cpu->bus().mapDevice(kDev, 0x100, &dev, d.deviceWaitStates);
  m.cpu->setFastForward(d.fastForward);
  m.cpu->setReg(1, kDev);
  m.cpu->setReg(13, d.sp);
  DeviceRun out;
  while (m.cpu->cycles() < 12000) {
    // Deadlines of every size; the event is one of them, as a chip makes it.
    uint64_t to = m.cpu->cycles() + (g() % 4 == 0 ? 1 + g() % 4 : 1 + g() % 300);
    if (m.cpu->cycles() < dev.eventAt && dev.eventAt < to) to = dev.eventAt;
    StopReason why = m.cpu->run(to);
    out.stops.push_back(snap(*m.cpu, why, &m.ram));
    if (why != StopReason::Deadline && why != StopReason::Halted) break;
  }
  out.log = dev.log;
  out.blocks = m.cpu->translatedBlocks();
  return out;
}

TEST_P(TranslatedDeviceLoops, AgreeWithTheInterpreterAccessForAccess) {
  const DeviceLoop& d = GetParam();
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    DeviceRun a = runDeviceLoop(d, seed, true), b = runDeviceLoop(d, seed, false);
    EXPECT_GE(a.blocks, 1u) << "seed " << seed;
    ASSERT_EQ(a.stops.size(), b.stops.size()) << "seed " << seed;
    for (size_t i = 0; i < a.stops.size(); ++i)
      ASSERT_TRUE(a.stops[i] == b.stops[i]) << "seed " << seed << " stop " << i << "\n  translated  "
                                            << show(a.stops[i]) << "\n  interpreted " << show(b.stops[i]);
    ASSERT_EQ(a.log.size(), b.log.size()) << "seed " << seed;
    for (size_t i = 0; i < a.log.size(); ++i)
      ASSERT_TRUE(a.log[i] == b.log[i]) << "seed " << seed << " access " << i << " at cycle " << a.log[i].cycle
                                        << " / " << b.log[i].cycle;
  }
}

// loop: LDR r0, [r1]; ADDS r2, #1; CMP r0, #0; BEQ loop; ADDS r3, #1; B .
const std::vector<uint16_t> kPollStatus = {0x6808, 0x3201, 0x2800, 0xD0FB, 0x3301, 0xE7FE};
// 0x100: BL f; BL g; CMP r0, #0; BEQ 0x100; B .
// f: PUSH {r4, lr}; LDR r0, [r1, #4] (the counter); MOVS r4, #3; ANDS r0, r4; POP {r4, pc}
// g: LDR r4, [r1] (the status); ANDS r0, r4; BX lr
const std::vector<uint16_t> kCallAndPoll = {0xF000, 0xF805, 0xF000, 0xF808, 0x2800, 0xD0F9, 0xE7FE,
                                            0xB510, 0x6848, 0x2403, 0x4020, 0xBD10, 0x680C, 0x4020, 0x4770};
// loop: LDR r0, [r1, #12] (refused once its time comes); ADDS r2, #1; B loop
const std::vector<uint16_t> kFaultingRead = {0x68C8, 0x3201, 0xE7FC};
// loop: ADDS r2, #1; STR r2, [r1, #8] (stops the run at ..F, shortens it at ..7); ADDS r3, #2; B loop
const std::vector<uint16_t> kStoppingStore = {0x3201, 0x608A, 0x3302, 0xE7FB};

INSTANTIATE_TEST_SUITE_P(
    Core, TranslatedDeviceLoops,
    ::testing::Values(DeviceLoop{"poll_until_event", kPollStatus, false, 0, TestDevice::kNoFault},
                      DeviceLoop{"poll_until_event_fast_forward", kPollStatus, true, 0, TestDevice::kNoFault},
                      DeviceLoop{"poll_device_wait_states", kPollStatus, false, 2, TestDevice::kNoFault},
                      DeviceLoop{"call_and_poll", kCallAndPoll, false, 0, TestDevice::kNoFault},
                      DeviceLoop{"call_and_poll_fast_forward", kCallAndPoll, true, 1, TestDevice::kNoFault},
                      DeviceLoop{"call_and_poll_stack_across_a_page", kCallAndPoll, true, 0, TestDevice::kNoFault,
                                 0x20001004},
                      DeviceLoop{"read_faults", kFaultingRead, false, 0, 5000},
                      DeviceLoop{"read_faults_fast_forward", kFaultingRead, true, 1, 5000},
                      DeviceLoop{"store_stops_the_run", kStoppingStore, false, 0, TestDevice::kNoFault},
                      DeviceLoop{"store_stops_the_run_fast_forward", kStoppingStore, true, 0, TestDevice::kNoFault}),
    [](const ::testing::TestParamInfo<DeviceLoop>& i) { return std::string(i.param.name); });

// --- code changed under a translated loop ----------------------------------------
// loop: ADDS r0, #1; ADDS r1, r1, r0; EORS r2, r1; SUBS r7, #1; BNE loop; B .
const std::vector<uint16_t> kHotLoop = {0x3001, 0x1809, 0x404A, 0x3F01, 0xD1FA, 0xE7FE};
constexpr uint16_t kAddsR0Two = 0x3002;  // ADDS r0, #2 for the first instruction

struct Change {
  const char* name;
  bool inSram;
  // Changes the code at `loop` between two runs; may stop the core on its own.
  std::function<void(Machine&, uint32_t loop)> change;
  // Runs after the second run (a debugger removing its breakpoint and going on).
  std::function<void(Machine&, uint32_t loop)> after;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class ChangedCode : public ::testing::TestWithParam<Change> {};

std::vector<Snapshot> runChange(const Change& c, bool translate, uint64_t* blocks) {
  const uint32_t loop = c.inSram ? kSramCode : kCode;
  Machine m(kHotLoop, translate, 0, loop);
  m.cpu->setReg(7, 100000);
  std::vector<Snapshot> out;
  out.push_back(snap(*m.cpu, m.cpu->run(3000), &m.ram));  // hot, translated
  c.change(m, loop);
  out.push_back(snap(*m.cpu, m.cpu->run(6000), &m.ram));
  if (c.after) {
    c.after(m, loop);
    out.push_back(snap(*m.cpu, m.cpu->run(9000), &m.ram));
  }
  *blocks = m.cpu->translatedBlocks();
  return out;
}

TEST_P(ChangedCode, RunsAsChangedAndAgreesWithTheInterpreter) {
  const Change& c = GetParam();
  uint64_t on = 0, off = 0;
  std::vector<Snapshot> a = runChange(c, true, &on), b = runChange(c, false, &off);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_TRUE(a[i] == b[i]) << "run " << i << "\n  translated  " << show(a[i]) << "\n  interpreted " << show(b[i]);
  EXPECT_GE(on, 1u);
  EXPECT_EQ(off, 0u);
}

void writeAdds2(Machine& m, uint32_t loop) { m.place(loop, {kAddsR0Two}); }

INSTANTIATE_TEST_SUITE_P(
    Core, ChangedCode,
    ::testing::Values(
        // Flash programming and loaders write the memory directly.
        Change{"host_writes_flash", false, writeAdds2, nullptr},
        Change{"host_writes_sram", true, writeAdds2, nullptr},
        // A debugger's memory write (GDB's M/X packets).
        Change{"debugger_write", true,
               [](Machine& m, uint32_t loop) {
                 const uint8_t op[2] = {kAddsR0Two & 0xFF, kAddsR0Two >> 8};
                 ASSERT_EQ(m.cpu->debugWrite(loop, op, 2), 2u);
               },
               nullptr},
        // A soft breakpoint into the translated loop: the core stops on it,
        // then runs on without it.
        Change{"soft_breakpoint", true,
               [](Machine& m, uint32_t loop) { ASSERT_TRUE(m.cpu->setSoftBreakpoint(loop + 4, true)); },
               [](Machine& m, uint32_t loop) {
                 EXPECT_EQ(m.cpu->debugEvent().kind, DebugEvent::Kind::SoftBreakpoint);
                 EXPECT_EQ(m.cpu->reg(15), loop + 4);
                 ASSERT_TRUE(m.cpu->setSoftBreakpoint(loop + 4, false));
               }},
        // A hardware breakpoint inside it: the core stops there, not executed.
        Change{"hardware_breakpoint", false,
               [](Machine& m, uint32_t loop) { ASSERT_TRUE(m.cpu->setHardBreakpoint(loop + 2, true)); },
               [](Machine& m, uint32_t loop) {
                 EXPECT_EQ(m.cpu->debugEvent().kind, DebugEvent::Kind::HardBreakpoint);
                 EXPECT_EQ(m.cpu->reg(15), loop + 2);
                 ASSERT_TRUE(m.cpu->setHardBreakpoint(loop + 2, false));
               }},
        // A wait-state change (the clock crossing 16 MHz): the loop's cost changes.
        Change{"wait_states", false, [](Machine& m, uint32_t) { m.cpu->bus().setWaitStates(0, 1); }, nullptr}),
    [](const ::testing::TestParamInfo<Change>& i) { return std::string(i.param.name); });

// The guest rewrites its own hot loop in SRAM, from outside the loop and from
// inside it: each pass must run the code as the last store left it.
struct SelfWrite {
  const char* name;
  std::vector<uint16_t> code;  // at 0x20000800; r4 = its address, r0 = r5 = 0
  uint32_t r0, r1, r2, r7;     // r0 at the end, and the registers it starts with
  uint32_t endPc;
};

void PrintTo(const SelfWrite& w, std::ostream* os) { *os << w.name; }

class GuestWritesCode : public ::testing::TestWithParam<SelfWrite> {};

TEST_P(GuestWritesCode, EachPassRunsTheCodeAsStored) {
  const SelfWrite& w = GetParam();
  Snapshot first{};
  for (bool translate : {true, false}) {
    Machine m(w.code, translate, 0, kSramCode);
    m.cpu->setReg(4, kSramCode);
    m.cpu->setReg(1, w.r1);
    m.cpu->setReg(2, w.r2);
    m.cpu->setReg(7, w.r7);
    StopReason why = m.cpu->run(5000);
    EXPECT_EQ(why, StopReason::Deadline);
    EXPECT_EQ(m.cpu->reg(15), w.endPc) << "translate " << translate;
    EXPECT_EQ(m.cpu->reg(0), w.r0) << "translate " << translate;
    if (translate) {
      EXPECT_GE(m.cpu->translatedBlocks(), 1u);
      first = snap(*m.cpu, why, &m.ram);
    } else {
      Snapshot s = snap(*m.cpu, why, &m.ram);
      EXPECT_TRUE(s == first) << "\n  translated  " << show(first) << "\n  interpreted " << show(s);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Core, GuestWritesCode,
    ::testing::Values(
        // 0x800: MOVS r7, #50
        // 0x802: ADDS r0, #1        <- rewritten to ADDS r0, #2 after the first 50 passes
        // 0x804: SUBS r7, #1
        // 0x806: BNE 0x802
        // 0x808: CMP r5, #0
        // 0x80A: BNE 0x814          (second round done)
        // 0x80C: MOVS r5, #1
        // 0x80E: LDR r1, [pc, #8]   (0x818: ADDS r0, #2)
        // 0x810: STRH r1, [r4, #2]
        // 0x812: B 0x800
        // 0x814: B .
        SelfWrite{"from_outside_the_loop",
                  {0x2732, 0x3001, 0x3F01, 0xD1FC, 0x2D00, 0xD103, 0x2501, 0x4902, 0x8061, 0xE7F5, 0xE7FE, 0x0000,
                   0x3002, 0x0000},
                  150, 0, 0, 0, kSramCode + 0x14},
        // 0x800: ADDS r0, #1        <- each pass stores the other of ADDS r0, #1 / #2 here
        // 0x802: EORS r1, r2        (r1 = 0x3001, r2 = 3)
        // 0x804: STRH r1, [r4, #0]
        // 0x806: SUBS r7, #1
        // 0x808: BNE 0x800
        // 0x80A: B .
        SelfWrite{"from_inside_the_loop", {0x3001, 0x4051, 0x8021, 0x3F01, 0xD1FA, 0xE7FE}, 150, 0x3001, 3, 100,
                  kSramCode + 0x0A}),
    [](const ::testing::TestParamInfo<SelfWrite>& i) { return std::string(i.param.name); });

}  // namespace
