// bench-core: interpreter speed on a loop mix of ALU work, RAM loads/stores
// and peripheral reads (a trivial device), for one core and for two cores
// stepped alternately in quanta of 32 cycles, as the two-chip bench runs
// them; then compiled programs (two CRC loops, a mixed load) on this core and on
// QEMU's Cortex-M0 side by side, with the ratio and its goal line. Prints
// figures (per second of CPU time); asserts nothing. The side by side runs
// this core as it is (hot loops translated) and, for comparison, with
// translation off.
//
//   bench-core [seconds-per-figure]   (default 0.7)
//   bench-core --rounds N             fixed work, for profilers
//   bench-core --programs             the side-by-side part only
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "twin/core/bare_machine.h"
#include "twin/core/cpu.h"
#include "twin/core/elf.h"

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

// --- side by side with QEMU --------------------------------------------------
// Each load is built at two sizes; the difference of their runs is the loop
// alone (start-up, and QEMU's own launch, cancel out). Instructions are this
// core's count (QEMU runs the same instructions); QEMU's time is its CPU time
// as a child process, ours this thread's.
struct ProgramRun {
  bool ok = false;
  uint64_t instructions = 0;
  double cpu = 0;
  std::string out;
};

std::string programPath(const std::string& name) { return std::string(TWIN_PROGRAMS_DIR) + "/" + name + ".elf"; }

ProgramRun runOurs(const std::string& elf, bool translate) {
  ProgramRun r;
  ElfImage image;
  std::string error;
  BareMachine m;
  if (!loadElfFile(elf, image, error) || !m.load(image, error)) {
    std::printf("  %s: %s\n", elf.c_str(), error.c_str());
    return r;
  }
  m.cpu().enableSemihosting([&](const std::string& s) { r.out += s; });
  m.cpu().setTranslation(translate);
  double start = cpuSeconds();
  StopReason why = StopReason::Deadline;
  for (int k = 0; k < 1000 && why == StopReason::Deadline; ++k) why = m.cpu().run(m.cpu().cycles() + 100000000);
  r.cpu = cpuSeconds() - start;
  r.instructions = m.cpu().instructions();
  r.ok = why == StopReason::Exit && m.cpu().exitStatus() == 0;
  if (!r.ok) std::printf("  %s did not exit cleanly on this core\n", elf.c_str());
  return r;
}

double childCpu() {
  rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec * 1e-6;
}

ProgramRun runQemu(const std::string& elf) {
  ProgramRun r;
  std::string outFile = elf + ".qemu.txt";
  std::remove(outFile.c_str());
  std::string chardev = "file,id=c0,path=" + outFile;
  double before = childCpu();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    alarm(120);  // bounded: a QEMU that never exits is killed
    execl(QEMU_ARM, QEMU_ARM, "-M", "microbit", "-kernel", elf.c_str(), "-display", "none", "-chardev",
          chardev.c_str(), "-semihosting-config", "enable=on,target=native,chardev=c0", "-monitor", "none",
          "-serial", "none", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return r;
  r.cpu = childCpu() - before;
  std::ifstream in(outFile);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  r.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!r.ok) std::printf("  QEMU did not finish %s (status 0x%x)\n", elf.c_str(), st);
  return r;
}

// The best of a few runs: the machine is shared, the least disturbed run is the figure.
template <typename F>
ProgramRun best(F run, const std::string& elf, int times) {
  ProgramRun b;
  for (int i = 0; i < times; ++i) {
    ProgramRun r = run(elf);
    if (!r.ok) return r;
    if (i == 0 || r.cpu < b.cpu) b = r;
  }
  return b;
}

// Prints both speeds, the ratio and its goal line; false if the runs disagree.
bool sideBySide(const char* label, const char* load, double goal) {
  std::string small = programPath(std::string("bench_") + load + "_small");
  std::string large = programPath(std::string("bench_") + load + "_large");
  // This core's figure is its own thread's CPU time; translated, the large runs are short, so the best of two.
  auto translated = [](const std::string& elf) { return runOurs(elf, true); };
  auto interpreted = [](const std::string& elf) { return runOurs(elf, false); };
  ProgramRun os = best(translated, small, 2), ol = best(translated, large, 2);
  ProgramRun is = best(interpreted, small, 1), il = best(interpreted, large, 1);
  ProgramRun qs = best(runQemu, small, 2), ql = best(runQemu, large, 2);
  if (!os.ok || !ol.ok || !qs.ok || !ql.ok || !is.ok || !il.ok) {
    std::printf("goal: %s-vs-qemu none >= %.2fx missed\n", load, goal);
    return false;
  }
  if (os.out != qs.out || ol.out != ql.out || il.out != ol.out || il.instructions != ol.instructions) {
    std::printf("  %s: this core and QEMU print different results:\n%s---\n%s", label, ol.out.c_str(),
                ql.out.c_str());
    std::printf("goal: %s-vs-qemu wrong >= %.2fx missed\n", load, goal);
    return false;
  }
  double n = static_cast<double>(ol.instructions - os.instructions);
  double ours = n / std::max(ol.cpu - os.cpu, 1e-6) / 1e6;
  double qemu = n / std::max(ql.cpu - qs.cpu, 1e-6) / 1e6;
  double ratio = ours / qemu;
  double interp = n / std::max(il.cpu - is.cpu, 1e-6) / 1e6;
  std::printf("  %-30s this core %7.1f MIPS, QEMU %7.1f MIPS: %.3fx QEMU (%.0f M instructions)\n", label, ours,
              qemu, ratio, n / 1e6);
  std::printf("  %-30s (the interpreter alone, translation off: %.1f MIPS, %.3fx QEMU)\n", "", interp,
              interp / qemu);
  std::printf("goal: %s-vs-qemu %.3fx >= %.2fx %s\n", load, ratio, goal, ratio >= goal ? "met" : "missed");
  return true;
}

void programs() {
  std::printf("bench-core: compiled loads on this core and on QEMU's micro:bit (Cortex-M0), CPU time\n");
  sideBySide("CRC-32, a bit at a time", "crc", 0.25);
  sideBySide("CRC-32, a nibble at a time", "crcnibble", 0.25);
  sideBySide("mixed load (lists, matrix, ...)", "mix", 0.25);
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
  if (argc > 1 && std::strcmp(argv[1], "--programs") == 0) {
    programs();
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
  programs();
  return 0;
}
