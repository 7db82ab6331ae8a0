// The core's timing-sensitive behaviour: idle fast-forward must leave every
// observable (device accesses and their cycle stamps, SysTick) unchanged, and
// so must the way run() is sliced into quanta.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "twin/core/bare_machine.h"

namespace {

using namespace twin::core;

// STATUS (pure) and TRACE registers; the test plays the chip's scheduler.
class TraceDevice final : public Device {
 public:
  struct Entry {
    uint32_t value;
    uint64_t cycle;
    bool operator==(const Entry& o) const { return value == o.value && cycle == o.cycle; }
  };
  uint32_t status = 0;
  std::vector<Entry> trace;
  bool read(uint32_t addr, unsigned, uint32_t& v, uint64_t) override {
    v = addr == 0x40000000 ? status : 0;
    return true;
  }
  bool write(uint32_t addr, unsigned, uint32_t v, uint64_t cycle) override {
    if (addr == 0x40000004) trace.push_back({v, cycle});
    return true;
  }
  bool readIsPure(uint32_t addr) const override { return addr == 0x40000000; }
};

struct RunResult {
  std::vector<TraceDevice::Entry> trace;
  uint64_t cycles = 0, instructions = 0, skipped = 0;
  StopReason end = StopReason::Deadline;
};

// Events: (cycle, what): 1/2 set STATUS bits, 0 pulses IRQ 0.
const std::vector<std::pair<uint64_t, int>> kEvents = {
    {20011, 1}, {30017, 0}, {41000, 0}, {52003, 0}, {70001, 2}};

// A bare machine running one of the idle test programs, the trace device mapped.
struct IdleMachine {
  TraceDevice dev;  // before m: the bus points at it
  BareMachine m;
  IdleMachine(const char* program, bool fastForward) {
    ElfImage image;
    std::string error;
    EXPECT_TRUE(loadElfFile(std::string(TWIN_PROGRAMS_DIR) + "/" + program, image, error)) << error;
    m.cpu().bus().mapDevice(0x40000000, 0x100, &dev);
    EXPECT_TRUE(m.load(image, error)) << error;
    m.cpu().setFastForward(fastForward);
    m.cpu().enableSemihosting([](const std::string&) {});
  }
};

RunResult runIdle(bool fastForward, uint32_t quantumSeed) {
  RunResult r;
  IdleMachine idle("idle.elf", fastForward);
  TraceDevice& dev = idle.dev;
  Cpu& cpu = idle.m.cpu();
  std::mt19937 g(quantumSeed);
  size_t next = 0;
  for (int guard = 0; guard < 1000000; ++guard) {
    uint64_t deadline = cpu.cycles() + (quantumSeed ? 1 + g() % 97 : 1000000);
    if (next < kEvents.size()) deadline = std::min(deadline, kEvents[next].first);
    r.end = cpu.run(deadline);
    if (r.end != StopReason::Deadline) break;
    while (next < kEvents.size() && cpu.cycles() >= kEvents[next].first) {
      if (kEvents[next].second == 0) cpu.setIrqPending(0);
      else dev.status |= kEvents[next].second;
      ++next;
    }
  }
  r.trace = dev.trace;
  r.cycles = cpu.cycles();
  r.instructions = cpu.instructions();
  r.skipped = cpu.fastForwardedCycles();
  return r;
}

TEST(FastForward, SameTraceWithAndWithoutIt) {
  RunResult slow = runIdle(false, 0);
  RunResult fast = runIdle(true, 0);
  ASSERT_EQ(slow.end, StopReason::Exit);
  ASSERT_EQ(fast.end, StopReason::Exit);
  ASSERT_GE(slow.trace.size(), 10u + 20u + 3u + 4u + 20u);
  EXPECT_EQ(fast.trace, slow.trace);
  EXPECT_EQ(fast.cycles, slow.cycles);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(slow.skipped, 0u);
  // It must actually have skipped most of the idle time.
  EXPECT_GT(fast.skipped, fast.cycles / 2);
}

TEST(FastForward, SkipsAPollOfSysTickCountFlag) {
  // The last phase polls COUNTFLAG for 20 periods of 5000 cycles: nearly all
  // of it must be skipped, and each period must end on the exact cycle.
  RunResult slow = runIdle(false, 0), fast = runIdle(true, 0);
  std::vector<uint64_t> slowAt, fastAt;
  for (const auto& e : slow.trace)
    if (e.value >= 0x300 && e.value < 0x314) slowAt.push_back(e.cycle);
  for (const auto& e : fast.trace)
    if (e.value >= 0x300 && e.value < 0x314) fastAt.push_back(e.cycle);
  ASSERT_EQ(slowAt.size(), 20u);
  EXPECT_EQ(fastAt, slowAt);
  for (size_t i = 1; i < slowAt.size(); ++i) EXPECT_NEAR(double(slowAt[i] - slowAt[i - 1]), 5000.0, 8.0);
  RunResult whole = runIdle(true, 0);
  EXPECT_GT(whole.skipped, 20u * 5000u * 9 / 10);
}

TEST(FastForward, SlicingIntoQuantaChangesNothing) {
  RunResult whole = runIdle(false, 0);
  for (uint32_t seed : {1u, 2u}) {
    for (bool ff : {false, true}) {
      RunResult sliced = runIdle(ff, seed);
      EXPECT_EQ(sliced.trace, whole.trace) << "seed " << seed << " fast-forward " << ff;
      EXPECT_EQ(sliced.cycles, whole.cycles);
    }
  }
}

// Each loop shape of idle_shapes.c waits for one STATUS bit; the bits come
// 25000 cycles apart. Per phase: the cycles skipped while it waited.
struct ShapesRun {
  RunResult r;
  std::vector<uint64_t> skippedPerPhase;
};

ShapesRun runShapes(bool fastForward) {
  ShapesRun out;
  IdleMachine idle("idle_shapes.elf", fastForward);
  TraceDevice& dev = idle.dev;
  Cpu& cpu = idle.m.cpu();
  uint64_t lastSkipped = 0;
  for (uint32_t bit = 0; bit < 4; ++bit) {
    out.r.end = cpu.run(25000u * (bit + 1));
    EXPECT_EQ(out.r.end, StopReason::Deadline) << "phase " << bit;
    out.skippedPerPhase.push_back(cpu.fastForwardedCycles() - lastSkipped);
    lastSkipped = cpu.fastForwardedCycles();
    dev.status |= 1u << bit;
  }
  out.r.end = cpu.run(cpu.cycles() + 100000);
  out.r.trace = dev.trace;
  out.r.cycles = cpu.cycles();
  out.r.instructions = cpu.instructions();
  return out;
}

TEST(FastForward, EngagesInEveryLoopShapeTheFirmwareHas) {
  const ShapesRun slow = runShapes(false), fast = runShapes(true);
  ASSERT_EQ(slow.r.end, StopReason::Exit);
  ASSERT_EQ(fast.r.end, StopReason::Exit);
  ASSERT_EQ(slow.r.trace.size(), 4u);
  EXPECT_EQ(fast.r.trace, slow.r.trace);
  EXPECT_EQ(fast.r.cycles, slow.r.cycles);
  EXPECT_EQ(fast.r.instructions, slow.r.instructions);
  const char* shapes[] = {"call below", "call above", "inner delay loop", "same value stored"};
  for (size_t i = 0; i < 4; ++i) {
    // Nearly the whole wait: everything but the passes before the loop is caught.
    EXPECT_GT(fast.skippedPerPhase[i], 25000u * 9 / 10) << shapes[i];
  }
}

TEST(SysTick, CountsDownOncePerCycleWithPeriodReloadPlusOne) {
  RunResult r = runIdle(true, 0);
  // The handler reads CVR and stores it a fixed number of cycles later, so
  // store cycle + CVR is the same modulo the period (1000) at every tick;
  // interrupt latency varies with where the tick lands in the poll loop.
  std::vector<uint64_t> phase;
  uint64_t first = 0, last = 0;
  for (size_t i = 0; i + 1 < r.trace.size(); ++i) {
    if (r.trace[i].value > 0x100 && r.trace[i].value <= 0x10A) {
      const auto& cvr = r.trace[i + 1];
      ASSERT_LT(cvr.value, 1000u);
      phase.push_back((cvr.cycle + cvr.value) % 1000);
      if (!first) first = r.trace[i].cycle;
      last = r.trace[i].cycle;
    }
  }
  ASSERT_EQ(phase.size(), 10u);
  for (size_t i = 1; i < phase.size(); ++i) EXPECT_EQ(phase[i], phase[0]) << "tick " << i;
  EXPECT_NEAR(static_cast<double>(last - first), 9000.0, 8.0);
}

}  // namespace

// --- hand-encoded snippets on a minimal machine ------------------------------
namespace {

class Mini {
 public:
  static constexpr uint32_t kCode = 0x100, kRam = 0x20000000, kDev = 0x40000000;
  explicit Mini(unsigned codeWaitStates = 0, unsigned ramWaitStates = 0) : cpu(Cpu::create()), flash(0x1000), ram(0x1000) {
    put32(0, kRam + 0x800);  // initial SP
    put32(4, kCode | 1);
    put32(12, 0x800 | 1);  // HardFault handler: b . at 0x800
    put16(0x800, 0xE7FE);
    cpu->bus().mapMemory(0, 0x1000, flash.data(), WriteRule::Fault, codeWaitStates);
    cpu->bus().mapMemory(kRam, 0x1000, ram.data(), WriteRule::Allow, ramWaitStates);
  }
  void code(const std::vector<uint16_t>& hw) {
    uint32_t a = kCode;
    for (uint16_t h : hw) put16(a, h), a += 2;
    cpu->reset();
  }
  // Executes exactly one instruction (and any exception entry it causes).
  uint64_t step() {
    uint64_t c0 = cpu->cycles(), i0 = cpu->instructions();
    while (cpu->instructions() == i0 && !cpu->lockedUp()) cpu->run(cpu->cycles() + 1);
    return cpu->cycles() - c0;
  }
  void put32(uint32_t a, uint32_t v) { std::memcpy(&flash[a], &v, 4); }
  void put16(uint32_t a, uint16_t v) { std::memcpy(&flash[a], &v, 2); }
  std::unique_ptr<Cpu> cpu;
  std::vector<uint8_t> flash, ram;
};

struct Timing {
  const char* what;
  std::vector<uint16_t> code;
  uint32_t flags;  // APSR before
  uint64_t cycles;
};

TEST(CycleCounts, MatchTheCortexM0) {
  const std::vector<Timing> table = {
      {"MOVS", {0x2001}, 0, 1},
      {"MULS", {0x4348}, 0, 1},
      {"LDR", {0x6808}, 0, 2},
      {"STR", {0x6008}, 0, 2},
      {"LDR literal", {0x4800}, 0, 2},
      {"B", {0xE7FF}, 0, 3},
      {"BEQ not taken", {0xD0FF}, 0, 1},
      {"BEQ taken", {0xD0FF}, 0x40000000, 3},
      {"BL", {0xF000, 0xF800}, 0, 4},
      {"BX", {0x4710}, 0, 3},
      {"BLX", {0x4790}, 0, 3},
      {"MOV PC", {0x4697}, 0, 3},
      {"PUSH {r0-r3}", {0xB40F}, 0, 5},
      {"POP {r0-r3}", {0xBC0F}, 0, 5},
      {"LDM r1!, {r2,r3}", {0xC90C}, 0, 3},
      {"STM r1!, {r2,r3,r4}", {0xC11C}, 0, 4},
      {"MRS", {0xF3EF, 0x8010}, 0, 4},
      {"DSB", {0xF3BF, 0x8F4F}, 0, 4},
      {"NOP", {0xBF00}, 0, 1},
      {"UDF: HardFault entry", {0xDE00}, 0, 1 + 16},
  };
  for (const Timing& t : table) {
    Mini m;
    m.code(t.code);
    m.cpu->setReg(1, Mini::kRam + 0x100);
    m.cpu->setReg(2, (Mini::kCode + 0x40) | 1);
    m.cpu->setApsr(t.flags);
    EXPECT_EQ(m.step(), t.cycles) << t.what;
  }
}

TEST(CycleCounts, PopPcAddsThreeAndExceptionReturnSixteen) {
  Mini m;
  m.code({0xBD01});  // POP {r0, pc}
  uint32_t frame[2] = {7, (Mini::kCode + 0x20) | 1};
  std::memcpy(&m.ram[0x100], frame, 8);
  m.cpu->setReg(13, Mini::kRam + 0x100);
  EXPECT_EQ(m.step(), 1u + 2u + 3u);
  EXPECT_EQ(m.cpu->reg(15), Mini::kCode + 0x20);
}

TEST(CycleCounts, WaitStatesOnFetchesAndDataAccesses) {
  Mini m(1, 2);  // code region 1 wait state, RAM 2
  m.code({0x6808, 0x2001, 0xB403});  // LDR r0,[r1]; MOVS; PUSH {r0,r1}
  m.cpu->setReg(1, Mini::kRam + 0x100);
  EXPECT_EQ(m.step(), 2u + 1u + 2u);
  EXPECT_EQ(m.step(), 1u + 1u);
  EXPECT_EQ(m.step(), 3u + 1u + 2u * 2u);
  // The chip changes the wait states (e.g. a new clock): fetches follow.
  m.cpu->bus().setWaitStates(0, 0);
  m.code({0x2001});
  EXPECT_EQ(m.step(), 1u);
}

// Loads and stores already made keep no stale view of the map: new wait
// states, a new mapping over the same page and a watchpoint all reach the
// very next access.
TEST(Bus, ChangesToTheMapReachAccessesAlreadyMade) {
  Mini m;
  m.code({0x6808, 0x604A, 0xE7FC});  // loop: LDR r0,[r1]; STR r2,[r1,#4]; B loop
  m.cpu->setReg(1, Mini::kRam + 0x100);
  m.cpu->setReg(2, 0x55);
  m.ram[0x100] = 11;
  EXPECT_EQ(m.step(), 2u);
  EXPECT_EQ(m.cpu->reg(0), 11u);
  EXPECT_EQ(m.step(), 2u);
  EXPECT_EQ(m.ram[0x104], 0x55);
  m.step();

  m.cpu->bus().setWaitStates(Mini::kRam, 3);
  EXPECT_EQ(m.step(), 5u) << "load after new wait states";
  EXPECT_EQ(m.step(), 5u) << "store after new wait states";
  m.step();

  std::vector<uint8_t> other(0x1000);
  other[0x100] = 22;
  m.cpu->setReg(2, 0x66);
  m.cpu->bus().mapMemory(Mini::kRam, 0x1000, other.data(), WriteRule::Allow);
  EXPECT_EQ(m.step(), 2u);
  EXPECT_EQ(m.cpu->reg(0), 22u) << "load from the new mapping";
  m.step();
  EXPECT_EQ(other[0x104], 0x66) << "store into the new mapping";
  EXPECT_EQ(m.ram[0x104], 0x55) << "the old memory is left alone";
  m.step();

  ASSERT_TRUE(m.cpu->setWatchpoint(Mini::kRam + 0x104, 4, twin::core::WatchKind::Write, true));
  EXPECT_EQ(m.cpu->run(m.cpu->cycles() + 100), StopReason::Halted);
  EXPECT_EQ(m.cpu->debugEvent().address, Mini::kRam + 0x104);
}

// A page shared by several devices (as the chip's peripheral pages are): every
// address answers from the latest mapping that holds it, at granule edges, inside
// one granule shared by two, and after a new mapping over part of the page.
class Tag final : public Device {
 public:
  explicit Tag(uint32_t t) : tag(t) {}
  uint32_t tag;
  bool read(uint32_t, unsigned, uint32_t& v, uint64_t) override {
    v = tag;
    return true;
  }
  bool write(uint32_t, unsigned, uint32_t, uint64_t) override { return true; }
};

TEST(Bus, EachAddressOfASharedPageAnswersFromItsLatestMapping) {
  Mini m;
  Tag a(0xA), b(0xB), c(0xC), d(0xD);
  auto& bus = m.cpu->bus();
  bus.mapDevice(Mini::kDev, 0x1000, &a);
  bus.mapDevice(Mini::kDev + 0x200, 0x200, &b);  // whole granules
  bus.mapDevice(Mini::kDev + 0x404, 0x8, &c);    // inside one granule
  auto at = [&](uint32_t off) {
    uint32_t v = 0;
    EXPECT_EQ(m.cpu->debugRead(Mini::kDev + off, reinterpret_cast<uint8_t*>(&v), 4), 4u) << off;
    return v;
  };
  const std::pair<uint32_t, uint32_t> before[] = {{0x0, 0xA},   {0x1FC, 0xA}, {0x200, 0xB}, {0x3FC, 0xB},
                                                  {0x400, 0xA}, {0x404, 0xC}, {0x408, 0xC}, {0x40C, 0xA}, {0xFFC, 0xA}};
  for (const auto& [off, tag] : before) EXPECT_EQ(at(off), tag) << std::hex << off;
  bus.mapDevice(Mini::kDev + 0x3C0, 0x48, &d);  // over b's last granule and into c's
  const std::pair<uint32_t, uint32_t> after[] = {{0x3BC, 0xB}, {0x3C0, 0xD}, {0x404, 0xD}, {0x408, 0xC}, {0x40C, 0xA}};
  for (const auto& [off, tag] : after) EXPECT_EQ(at(off), tag) << std::hex << off;
}

// A device that refuses one address, records writes, and can stop or cut
// short the run from inside an access.
class Probe final : public Device {
 public:
  Cpu* cpu = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  unsigned reads = 0;
  bool read(uint32_t addr, unsigned, uint32_t& v, uint64_t) override {
    ++reads;
    v = 0x1234;
    return addr != 0x40000010;
  }
  bool write(uint32_t addr, unsigned, uint32_t v, uint64_t cycle) override {
    writes.emplace_back(addr, v);
    if (addr == 0x40000004) cpu->stop();
    if (addr == 0x40000008) cpu->limitRun(cycle + 5);
    return addr != 0x40000010;
  }
};

TEST(Bus, RefusedAccessIsAHardFaultWithItsAddress) {
  for (bool isRead : {true, false}) {
    Mini m;
    Probe p;
    p.cpu = m.cpu.get();
    m.cpu->bus().mapDevice(Mini::kDev, 0x100, &p);
    m.code({static_cast<uint16_t>(isRead ? 0x6808 : 0x6008)});  // LDR/STR r0,[r1]
    m.cpu->setReg(1, 0x40000010);
    m.step();
    EXPECT_EQ(m.cpu->ipsr(), 3u) << (isRead ? "read" : "write");
    EXPECT_EQ(m.cpu->lastBusError(), 0x40000010u);
    EXPECT_EQ(m.cpu->busErrorCount(), 1u);
    EXPECT_EQ(p.reads, isRead ? 1u : 0u) << "the access happens exactly once";
  }
}

TEST(Bus, IgnoredWritesAndUnmappedReads) {
  Mini m;
  std::vector<uint8_t> rom(0x100, 0xAB);
  m.cpu->bus().mapMemory(0x30000000, 0x100, rom.data(), WriteRule::Ignore);
  m.code({0x6008, 0x6818});  // STR r0,[r1]; LDR r0,[r3]
  m.cpu->setReg(0, 0x55);
  m.cpu->setReg(1, 0x30000000);
  m.cpu->setReg(3, 0x50000000);
  m.step();
  EXPECT_EQ(m.cpu->ipsr(), 0u);
  EXPECT_EQ(rom[0], 0xAB);
  m.step();
  EXPECT_EQ(m.cpu->ipsr(), 3u);
  EXPECT_EQ(m.cpu->lastBusError(), 0x50000000u);
}

TEST(Run, StopAndLimitRunFromADeviceTakeEffectAfterTheInstruction) {
  Mini m;
  Probe p;
  p.cpu = m.cpu.get();
  m.cpu->bus().mapDevice(Mini::kDev, 0x100, &p);
  // STR r0,[r1,#4] (stop); STR r0,[r1,#8] (limit); then NOPs
  m.code({0x6048, 0x6088, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00, 0xBF00});
  m.cpu->setReg(1, Mini::kDev);
  EXPECT_EQ(m.cpu->run(1000), StopReason::Halted);
  EXPECT_EQ(m.cpu->reg(15), Mini::kCode + 2);
  uint64_t c = m.cpu->cycles();
  EXPECT_EQ(m.cpu->run(1000), StopReason::Deadline);
  // The store's access is stamped at its start + 2 (fetch, then the access);
  // the run ends at the first boundary at or after that + 5.
  EXPECT_EQ(m.cpu->cycles(), c + 2 + 5);
  m.cpu->stop();  // outside run(): no effect
  EXPECT_EQ(m.cpu->run(m.cpu->cycles() + 3), StopReason::Deadline);
}

TEST(Run, BkptHookActions) {
  struct Case {
    BkptAction action;
    StopReason reason;
    uint32_t pc;
    unsigned ipsr;
  };
  for (const Case& k : {Case{BkptAction::Resume, StopReason::Deadline, Mini::kCode + 2 + 2, 0},
                        Case{BkptAction::Stop, StopReason::Halted, Mini::kCode, 0},
                        Case{BkptAction::Fault, StopReason::Deadline, 0x800, 3}}) {
    Mini m;
    m.code({0xBE42, 0xBF00, 0xBF00});  // BKPT 0x42; NOP; NOP
    uint8_t seen = 0;
    m.cpu->setBkptHook([&](Cpu&, uint8_t imm) {
      seen = imm;
      return k.action;
    });
    StopReason r = m.cpu->run(m.cpu->cycles() + (k.action == BkptAction::Fault ? 17 : 2));
    EXPECT_EQ(seen, 0x42);
    EXPECT_EQ(r, k.reason);
    EXPECT_EQ(m.cpu->reg(15), k.pc);
    EXPECT_EQ(m.cpu->ipsr(), k.ipsr);
  }
}

TEST(Run, SystemResetRequestNeedsTheKey) {
  // LDR r0,=AIRCR address from r1; STR r2,[r1]
  for (uint32_t value : {0x05FA0004u, 0x05F00004u, 0x05FA0000u}) {
    Mini m;
    m.code({0x600A, 0xBF00, 0xBF00});  // STR r2,[r1]; NOP; NOP
    m.cpu->setReg(1, 0xE000ED0C);
    m.cpu->setReg(2, value);
    StopReason r = m.cpu->run(m.cpu->cycles() + 4);
    EXPECT_EQ(r, value == 0x05FA0004u ? StopReason::ResetRequest : StopReason::Deadline) << std::hex << value;
  }
}

TEST(Nvic, DisabledLineStaysPendingAndIsTakenWhenEnabled) {
  Mini m;
  m.put32(16 * 4, 0x900 | 1);  // IRQ0 handler: b .
  m.put16(0x900, 0xE7FE);
  m.code({0xE7FE});  // b .
  m.cpu->setIrqPending(0);
  m.cpu->run(m.cpu->cycles() + 50);
  EXPECT_TRUE(m.cpu->irqPending(0));
  EXPECT_EQ(m.cpu->ipsr(), 0u);
  m.code({0x6008, 0xE7FE});  // STR r0,[r1] (ISER); b .
  m.cpu->setIrqPending(0);
  m.cpu->setReg(0, 1);
  m.cpu->setReg(1, 0xE000E100);
  m.cpu->run(m.cpu->cycles() + 50);
  EXPECT_TRUE(m.cpu->irqEnabled(0));
  EXPECT_FALSE(m.cpu->irqPending(0));
  EXPECT_EQ(m.cpu->ipsr(), 16u);
}

TEST(Lockup, FaultInHardFaultLocksUp) {
  Mini m;
  m.put16(0x800, 0xDE00);  // HardFault handler: UDF
  m.code({0xDE00});
  EXPECT_EQ(m.cpu->run(m.cpu->cycles() + 100), StopReason::Lockup);
  EXPECT_TRUE(m.cpu->lockedUp());
  EXPECT_EQ(m.cpu->run(m.cpu->cycles() + 100), StopReason::Lockup);
  m.cpu->reset();
  EXPECT_FALSE(m.cpu->lockedUp());
}

}  // namespace

namespace {

// A minimal ELF32 ARM executable with one PT_LOAD segment: 8 file bytes,
// 16 bytes in memory.
std::vector<uint8_t> tinyElf() {
  std::vector<uint8_t> f(52 + 32 + 8, 0);
  auto w16 = [&](size_t o, uint16_t v) { std::memcpy(&f[o], &v, 2); };
  auto w32 = [&](size_t o, uint32_t v) { std::memcpy(&f[o], &v, 4); };
  std::memcpy(f.data(), "\x7f" "ELF", 4);
  f[4] = 1;  // 32-bit
  f[5] = 1;  // little-endian
  f[6] = 1;
  w16(16, 2);         // ET_EXEC
  w16(18, 40);        // EM_ARM
  w32(24, 0x101);     // entry
  w32(28, 52);        // phoff
  w16(42, 32);        // phentsize
  w16(44, 1);         // phnum
  w32(52 + 0, 1);     // PT_LOAD
  w32(52 + 4, 84);    // offset
  w32(52 + 8, 0x10001000);
  w32(52 + 12, 0x1000);  // paddr
  w32(52 + 16, 8);    // filesz
  w32(52 + 20, 16);   // memsz
  for (int i = 0; i < 8; ++i) f[84 + i] = static_cast<uint8_t>(0xA0 + i);
  return f;
}

TEST(Elf, LoadsSegmentsAtTheirPhysicalAddresses) {
  ElfImage img;
  std::string err;
  ASSERT_TRUE(parseElf(tinyElf(), img, err)) << err;
  ASSERT_EQ(img.segments.size(), 1u);
  EXPECT_EQ(img.segments[0].paddr, 0x1000u);
  EXPECT_EQ(img.segments[0].vaddr, 0x10001000u);
  ASSERT_EQ(img.segments[0].bytes.size(), 16u);
  EXPECT_EQ(img.segments[0].bytes[7], 0xA7);
  EXPECT_EQ(img.segments[0].bytes[8], 0);  // the rest of memsz is zeroed
}

TEST(Elf, RefusesMalformedFiles) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  auto w32 = [](std::vector<uint8_t>& f, size_t o, uint32_t v) { std::memcpy(&f[o], &v, 4); };
  const std::vector<Case> cases = {
      {"not ELF", [](auto& f) { f[1] = 'X'; }},
      {"64-bit", [](auto& f) { f[4] = 2; }},
      {"big-endian", [](auto& f) { f[5] = 2; }},
      {"not ARM", [](auto& f) { f[18] = 3; }},
      {"truncated", [](auto& f) { f.resize(40); }},
      {"program headers past the end", [&](auto& f) { w32(f, 28, 0xFFFFFF00); }},
      {"segment data past the end", [&](auto& f) { w32(f, 52 + 4, 0x7FFFFFFF); }},
      {"filesz above memsz", [&](auto& f) { w32(f, 52 + 16, 32); }},
      {"segment wraps 4 GB", [&](auto& f) { w32(f, 52 + 12, 0xFFFFFFF8); }},
      {"huge segment", [&](auto& f) { w32(f, 52 + 20, 0xF0000000); }},
      {"no loadable segment", [&](auto& f) { w32(f, 52, 6); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> f = tinyElf();
    c.spoil(f);
    ElfImage img;
    std::string err;
    EXPECT_FALSE(parseElf(f, img, err)) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
  }
}

}  // namespace
