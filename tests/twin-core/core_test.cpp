// The core's timing-sensitive behaviour: idle fast-forward must leave every
// observable (device accesses and their cycle stamps, SysTick) unchanged, and
// so must the way run() is sliced into quanta.
#include <gtest/gtest.h>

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

RunResult runIdle(bool fastForward, uint32_t quantumSeed) {
  RunResult r;
  ElfImage image;
  std::string error;
  EXPECT_TRUE(loadElfFile(std::string(TWIN_PROGRAMS_DIR) + "/idle.elf", image, error)) << error;
  BareMachine m;
  TraceDevice dev;
  m.cpu().bus().mapDevice(0x40000000, 0x100, &dev);
  EXPECT_TRUE(m.load(image, error)) << error;
  Cpu& cpu = m.cpu();
  cpu.setFastForward(fastForward);
  cpu.enableSemihosting([](const std::string&) {});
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
  ASSERT_GE(slow.trace.size(), 10u + 20u + 3u + 4u);
  EXPECT_EQ(fast.trace, slow.trace);
  EXPECT_EQ(fast.cycles, slow.cycles);
  EXPECT_EQ(fast.instructions, slow.instructions);
  EXPECT_EQ(slow.skipped, 0u);
  // It must actually have skipped most of the idle time.
  EXPECT_GT(fast.skipped, fast.cycles / 2);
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
