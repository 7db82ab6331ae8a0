// The bench held by a debugger, with the real images: a stop of either chip
// (halt request, hardware breakpoint, watchpoint) holds both chips in step and
// changes nothing on the links; with a pty, time held is not caught up and the
// PC's bytes wait for the resume.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bsl_protocol.h"
#include "tp_util.h"

using namespace tp;
using namespace twin::xmc1300;
using twin::core::DebugEvent;
using twin::core::WatchKind;

namespace {
std::string fw(const std::string& name) { return std::string(XFU_FIRMWARE_DIR) + "/" + name; }
bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// A symbol's address from an image (0 when absent).
uint32_t symbol(const std::string& elf, const std::string& name) {
  std::string cmd = std::string(ARM_NM) + " " + elf;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  uint32_t found = 0;
  while (std::fgets(line, sizeof line, p)) {
    unsigned addr;
    char type, sym[400];
    if (std::sscanf(line, "%x %c %399s", &addr, &type, sym) == 3 && name == sym) found = addr;
  }
  pclose(p);
  return found;
}

void provision(Bench& b) {
  std::string err;
  ASSERT_TRUE(b.loadHex(b.gateway(), fw("gateway-provision.hex"), err)) << err;
  ASSERT_TRUE(b.loadHex(b.target(), fw("target-provision-nokey.hex"), err)) << err;
  b.powerOn();
}

// What the PC sends when: the start byte (hand-off to the flasher), then a
// select header for partition 2 (erase), so both links carry traffic.
struct Send { Ps at; std::vector<uint8_t> bytes; };
std::vector<Send> script() {
  uint8_t h[BSL_HEADER_LEN];
  bsl_build_header(h, BSL_MODE_SELECT_PARTITION, bsl_select_value(2));
  return {{50 * kPsPerMs, {BSL_START_BYTE}}, {120 * kPsPerMs, std::vector<uint8_t>(h, h + BSL_HEADER_LEN)}};
}
constexpr Ps kEnd = 400 * kPsPerMs;

struct StopCase {
  const char* name;
  // Arms the stops on a provisioned, powered bench.
  std::function<void(Bench&)> arm;
  unsigned minStops;
};

const StopCase kStops[] = {
    {"halt requests every 1.7 ms (from the gateway's event queue)",
     [](Bench& b) {
       for (Ps t = 3 * kPsPerMs; t < kEnd; t += 1700 * kPsPerUs)
         b.gateway().schedule(t, [&b] { b.requestDebugHalt(); });
     },
     100},
    {"hardware breakpoint on the target's SysTick handler",
     [](Bench& b) {
       uint32_t a = symbol(fw("lumiqo1.elf"), "SysTick_Handler");
       ASSERT_NE(a, 0u);
       ASSERT_TRUE(b.target().cpu().setHardBreakpoint(a, true));
     },
     20},
    {"hardware breakpoint on the gateway's SPI write",
     [](Bench& b) {
       uint32_t a = symbol(fw("ostrel.elf"), "Write_Slave");
       ASSERT_NE(a, 0u);
       ASSERT_TRUE(b.gateway().cpu().setHardBreakpoint(a, true));
     },
     10},
    {"watchpoint on the flasher's header buffer (writes)",
     [](Bench& b) {
       uint32_t a = symbol(fw("sarnet.elf"), "HeaderBlock");
       ASSERT_NE(a, 0u);
       ASSERT_TRUE(b.target().cpu().setWatchpoint(a, BSL_HEADER_LEN, WatchKind::Write, true));
     },
     BSL_HEADER_LEN},
};

struct RunResult {
  std::vector<twin::bench::LogEntry> log;
  std::vector<FlashOp> targetOps;
  unsigned stops = 0;
};

// Runs the script; at every stop checks that the bench is held in step, steps
// the stopped chip off a breakpoint as GDB does, and resumes.
RunResult drive(Bench& b) {
  RunResult r;
  auto runTo = [&](Ps t) {
    while (b.now() < t) {
      b.runUntil(t);
      if (!b.debugStopped()) continue;
      ++r.stops;
      const Ps now = b.now(), gw = b.gateway().now(), tg = b.target().now();
      EXPECT_LE(gw > tg ? gw - tg : tg - gw, b.options().quantum + 10 * kPsPerUs) << "chips out of step at a stop";
      b.runUntil(t);  // held: nothing moves
      EXPECT_EQ(b.now(), now);
      EXPECT_EQ(b.gateway().now(), gw);
      EXPECT_EQ(b.target().now(), tg);
      for (Chip* c : {&b.gateway(), &b.target()}) {
        if (!c->debugHalted()) continue;
        auto k = c->cpu().debugEvent().kind;
        if (k == DebugEvent::Kind::HardBreakpoint) b.debugStep(*c);
      }
      b.resumeFromDebug();
    }
  };
  for (const Send& s : script()) {
    runTo(s.at);
    b.pcWrite(s.bytes);
  }
  runTo(kEnd);
  r.log = b.log();
  r.targetOps = b.target().flashOps();
  return r;
}

bool sameLinks(const RunResult& a, const RunResult& b, std::string& why) {
  if (a.log.size() != b.log.size()) {
    why = "link entries " + std::to_string(a.log.size()) + " vs " + std::to_string(b.log.size());
    return false;
  }
  for (size_t i = 0; i < a.log.size(); ++i) {
    const auto &x = a.log[i], &y = b.log[i];
    if (x.start != y.start || x.end != y.end || x.kind != y.kind || x.mosi != y.mosi || x.miso != y.miso) {
      why = "link entry " + std::to_string(i) + " differs";
      return false;
    }
  }
  if (a.targetOps.size() != b.targetOps.size()) {
    why = "flash operations differ";
    return false;
  }
  for (size_t i = 0; i < a.targetOps.size(); ++i)
    if (a.targetOps[i].start != b.targetOps[i].start || a.targetOps[i].address != b.targetOps[i].address) {
      why = "flash operation " + std::to_string(i) + " differs";
      return false;
    }
  return true;
}

class DebugBench : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"gateway-provision.hex", "target-provision-nokey.hex", "lumiqo1.elf", "ostrel.elf", "sarnet.elf"})
      ASSERT_TRUE(exists(fw(f))) << fw(f) << " missing: build the firmware preset first";
  }
};
}  // namespace

TEST_F(DebugBench, AStopOfEitherChipHoldsBothAndChangesNothingOnTheLinks) {
  Bench ref;
  provision(ref);
  RunResult want = drive(ref);
  ASSERT_EQ(want.stops, 0u);
  ASSERT_GT(want.log.size(), 40u) << "the script makes traffic on both links";
  std::string replies;
  for (const auto& e : want.log)
    if (e.kind == twin::bench::LogEntry::GatewayToPc) replies += std::to_string(e.mosi) + " ";
  ASSERT_EQ(replies, "93 85 ") << "the echo of the start byte, the select's final reply";
  for (const StopCase& c : kStops) {
    SCOPED_TRACE(c.name);
    Bench b;
    provision(b);
    c.arm(b);
    RunResult got = drive(b);
    EXPECT_GE(got.stops, c.minStops);
    std::string why;
    EXPECT_TRUE(sameLinks(want, got, why)) << why;
    EXPECT_EQ(b.emulatorGaps() + b.firmwareErrors(), 0u);
  }
}

// With a pty: while held, the PC's byte waits in the line's buffer and virtual
// time stands; after the resume the wall-clock anchor starts afresh there
// (the held time is not caught up) and the byte enters the line at once.
TEST_F(DebugBench, HeldTimeIsNotCaughtUpAndThePtysBytesWait) {
  Bench b;
  provision(b);
  std::string path, err;
  ASSERT_TRUE(b.openPty(path, err)) << err;
  int pc = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(pc, 0);
  auto serviceFor = [&](int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) b.servicePty(true);
  };
  serviceFor(100);
  b.holdForDebug();
  const Ps held = b.now();
  uint8_t start = BSL_START_BYTE;
  ASSERT_EQ(write(pc, &start, 1), 1);
  serviceFor(400);
  EXPECT_EQ(b.now(), held);
  auto fromPc = [&] {
    for (const auto& e : b.log())
      if (e.kind == twin::bench::LogEntry::PcToGateway) return &e;
    return static_cast<const twin::bench::LogEntry*>(nullptr);
  };
  EXPECT_EQ(fromPc(), nullptr) << "the byte entered the line while held";
  b.resumeFromDebug();
  serviceFor(100);
  // Wall time since the start: about 600 ms; virtual: about 200 ms.
  EXPECT_LT(b.now(), held + 300 * kPsPerMs) << "the held time was caught up";
  const auto* e = fromPc();
  ASSERT_NE(e, nullptr);
  EXPECT_GE(e->start, held);
  EXPECT_LT(e->start, held + 50 * kPsPerMs) << "the byte entered the line at the resume";
  close(pc);
}
