// bench-core: interpreter speed on a loop mix of ALU work, RAM loads/stores
// and peripheral reads (a trivial device), for one core and for two cores
// stepped alternately in quanta of 32 cycles, as the two-chip bench runs
// them. Prints figures (per second of this thread's CPU time); asserts nothing.
//
//   bench-core [seconds-per-figure]   (default 0.7)
//   bench-core --rounds N             fixed work, for profilers
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <time.h>

#include "twin/core/cpu.h"

namespace {

using namespace twin::core;
using Clock = std::chrono::steady_clock;

class Peripheral final : public Device {
 public:
  bool read(uint32_t, unsigned, uint32_t& v, uint64_t) override {
    v = ++reads_;
    return true;
  }
  bool write(uint32_t, unsigned, uint32_t, uint64_t) override { return true; }

 private:
  uint32_t reads_ = 0;
};

// loop: ldr r0,[r4]  (device)   adds r1,r1,r0   ldr r2,[r5]   eors r2,r1
//       str r2,[r5,#4]          lsls r3,r2,#3   muls r3,r1    adds r7,#1
//       cmp r7,r3               b loop
const uint16_t kLoop[] = {0x6820, 0x1809, 0x682A, 0x404A, 0x606A, 0x00D3, 0x434B, 0x3701, 0x429F, 0xE7F5};
// idle: b .
const uint16_t kIdle[] = {0xE7FE};

struct Chip {
  std::unique_ptr<Cpu> cpu = Cpu::create();
  std::vector<uint8_t> flash = std::vector<uint8_t>(0x1000);
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x4000);
  Peripheral dev;
  explicit Chip(const uint16_t* code, size_t n, unsigned flashWaitStates) {
    uint32_t vectors[2] = {0x20004000, 0x100 | 1};
    std::memcpy(flash.data(), vectors, sizeof vectors);
    std::memcpy(flash.data() + 0x100, code, n * 2);
    cpu->bus().mapMemory(0, 0x1000, flash.data(), WriteRule::Fault, flashWaitStates);
    cpu->bus().mapMemory(0x20000000, 0x4000, ram.data(), WriteRule::Allow);
    cpu->bus().mapDevice(0x40000000, 0x1000, &dev);
    cpu->reset();
    cpu->setReg(4, 0x40000000);
    cpu->setReg(5, 0x20000000);
  }
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// This thread's CPU time: the figures should not depend on other load.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs the chips alternately in quanta until `budget` seconds have passed.
void measure(const char* label, std::vector<Chip*> chips, uint64_t quantum, double budget) {
  uint64_t i0 = 0, c0 = 0;
  for (Chip* c : chips) i0 += c->cpu->instructions(), c0 += c->cpu->cycles();
  double start = cpuSeconds();
  double elapsed = 0;
  uint64_t t = chips[0]->cpu->cycles();
  do {
    for (int k = 0; k < 2000; ++k) {
      t += quantum;
      for (Chip* c : chips) c->cpu->run(t);
    }
    elapsed = cpuSeconds() - start;
  } while (elapsed < budget);
  uint64_t i1 = 0, c1 = 0;
  for (Chip* c : chips) i1 += c->cpu->instructions(), c1 += c->cpu->cycles();
  double mips = (i1 - i0) / elapsed / 1e6;
  double emulatedMHz = (c1 - c0) / elapsed / 1e6 / chips.size();
  std::printf("  %-52s %8.1f MIPS  (%.1f MHz emulated per chip, %.2fx real time at 32 MHz)\n", label, mips,
              emulatedMHz, emulatedMHz / 32.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--rounds") == 0) {
    // Fixed work (for instruction-count profilers): two cores, quanta of 32.
    Chip a(kLoop, sizeof kLoop / 2, 0), b(kLoop, sizeof kLoop / 2, 0);
    long rounds = std::atol(argv[2]);
    uint64_t t = 0;
    for (long k = 0; k < rounds; ++k) {
      t += 32;
      a.cpu->run(t);
      b.cpu->run(t);
    }
    std::printf("%" PRIu64 " guest instructions\n", a.cpu->instructions() + b.cpu->instructions());
    return 0;
  }
  double budget = argc > 1 ? std::atof(argv[1]) : 0.7;
  if (budget <= 0) budget = 0.7;
  std::printf("bench-core: ARMv6-M interpreter, loop of ALU, RAM load/store and device reads\n");
  {
    Chip a(kLoop, sizeof kLoop / 2, 0);
    measure("one core, run() quanta of 100000 cycles", {&a}, 100000, budget);
  }
  {
    Chip a(kLoop, sizeof kLoop / 2, 0);
    measure("one core, run() quanta of 32 cycles", {&a}, 32, budget);
  }
  {
    Chip a(kLoop, sizeof kLoop / 2, 0), b(kLoop, sizeof kLoop / 2, 0);
    measure("two cores lock-stepped, quanta of 32 cycles", {&a, &b}, 32, budget);
  }
  {
    Chip a(kLoop, sizeof kLoop / 2, 1), b(kLoop, sizeof kLoop / 2, 1);
    measure("two cores, quanta of 32 cycles, 1 flash wait state", {&a, &b}, 32, budget);
  }
  {
    Chip a(kIdle, 1, 0), b(kIdle, 1, 0);
    a.cpu->setFastForward(true);
    b.cpu->setFastForward(true);
    uint64_t c0 = a.cpu->cycles();
    auto start = Clock::now();
    uint64_t t = c0;
    for (int k = 0; k < 200000; ++k) {
      t += 32 * 100;
      a.cpu->run(t);
      b.cpu->run(t);
    }
    double el = seconds(start, Clock::now());
    std::printf("  %-52s %8.1fx real time at 32 MHz (b . loop, quanta of 3200 cycles)\n",
                "two idle cores with fast-forward", (a.cpu->cycles() - c0) / el / 32e6);
  }
  return 0;
}
