// The watchdog model: when it resets the chip (at the bound, a service outside
// the window or with a wrong key, the pre-warning's second overflow), that a
// service inside the window restarts it, that a disabled one never resets, the
// reset cause in RSTSTAT, and which reads are pure.
#include <gtest/gtest.h>

#include <vector>

#include "tp_util.h"

using namespace tp;
using namespace twin::xmc1300;

namespace {

constexpr uint32_t kWdt = Wdt::kBase;
constexpr uint32_t kRststat = Scu::kBase + Scu::kRststat, kRstclr = Scu::kBase + Scu::kRstclr;

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    load(chip, "idle");
    chip.powerOn();
    chip.runUntil(50 * kPsPerUs);
    wr(chip, kRstclr, Scu::kRstclrRsclr);
    wr(chip, 0x40010024, 0xC0);  // PASSWD open
    wr(chip, 0x40010310, 1u << chip.params().wdtGateBit);
    wr(chip, 0x40010024, 0xC3);
    t0 = chip.now();
  }
  // The instant of tick n after t0, plus a little so that the tick has happened.
  Ps tick(double n) const { return t0 + Ps(n * 1e12 / chip.params().wdtClockHz) + 100 * kPsPerUs / 100; }
  Chip chip{"chip"};
  Ps t0 = 0;
};

struct Case {
  const char* name;
  uint32_t ctr, wlb, wub;
  std::vector<double> services;  // tick of each service (key 0xABADCAFE)
  uint32_t key;
  double resetTick;  // the tick at which the chip resets; 0 = never (within 4000 ticks), -1 = at the last service
};

const Case kCases[] = {
    {"reset one tick past WUB", wdt::kCtrEnb, 0, 100, {}, wdt::kServiceKey, 101},
    {"service inside the window restarts from 0", wdt::kCtrEnb, 20, 100, {50, 140}, wdt::kServiceKey, 241},
    {"service below WLB resets at once", wdt::kCtrEnb, 50, 100, {10}, wdt::kServiceKey, -1},
    {"service exactly at WLB is inside the window", wdt::kCtrEnb, 50, 100, {50}, wdt::kServiceKey, 151},
    {"service exactly at WUB is inside the window", wdt::kCtrEnb, 0, 100, {100}, wdt::kServiceKey, 201},
    {"service with a wrong key resets", wdt::kCtrEnb, 0, 100, {30}, 0x12345678u, -1},
    {"disabled never resets", 0, 0, 10, {5}, wdt::kServiceKey, 0},
    {"pre-warning: the second overflow resets", wdt::kCtrEnb | wdt::kCtrPre, 0, 100, {}, wdt::kServiceKey, 202},
};

TEST_F(Watchdog, ResetsExactlyWhenItShould) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const unsigned before = chip.watchdogResets(), errors = chip.diag().firmwareErrors + chip.diag().gaps;
    wr(chip, kWdt + wdt::kWlb, c.wlb);
    wr(chip, kWdt + wdt::kWub, c.wub);
    wr(chip, kWdt + wdt::kCtr, c.ctr);
    for (double s : c.services) {
      chip.runUntil(tick(s));
      if (chip.watchdogResets() != before) break;
      wr(chip, kWdt + wdt::kSrv, c.key);
    }
    if (c.resetTick == 0) {
      chip.runUntil(tick(4000));
      EXPECT_EQ(chip.watchdogResets(), before);
      continue;
    }
    if (c.resetTick < 0) {
      EXPECT_EQ(chip.watchdogResets(), before) << "reset inside the service's store";
      chip.runUntil(chip.now() + kPsPerUs);  // the next instruction boundary
      EXPECT_EQ(chip.watchdogResets(), before + 1) << "no reset right after the service";
    } else {
      chip.runUntil(tick(c.resetTick - 1));
      EXPECT_EQ(chip.watchdogResets(), before) << "reset too early";
      chip.runUntil(tick(c.resetTick + 1));
      EXPECT_EQ(chip.watchdogResets(), before + 1) << "no reset by tick " << c.resetTick + 1;
    }
    EXPECT_EQ(rd(chip, kRststat), 1u << chip.params().rstWatchdogBit) << "RSTSTAT names the watchdog";
    EXPECT_FALSE(chip.wdt().running()) << "the reset disables the watchdog";
    EXPECT_EQ(chip.diag().firmwareErrors + chip.diag().gaps, errors);
  }
}

TEST_F(Watchdog, CounterIsWorkedOutFromTheTimeAndOnlyItsReadIsImpure) {
  wr(chip, kWdt + wdt::kWub, 1000);
  wr(chip, kWdt + wdt::kCtr, wdt::kCtrEnb);
  chip.runUntil(tick(300.5));
  const uint32_t a = rd(chip, kWdt + wdt::kTim), b = rd(chip, kWdt + wdt::kTim);
  EXPECT_EQ(a, 300u);
  EXPECT_EQ(b, a) << "a read changes nothing";
  // TIM moves at every tick without an event: fast-forward must not skip a loop polling it.
  EXPECT_FALSE(chip.wdt().readIsPure(kWdt + wdt::kTim));
  for (uint32_t off : {wdt::kId, wdt::kCtr, wdt::kWlb, wdt::kWub, wdt::kWdtsts})
    EXPECT_TRUE(chip.wdt().readIsPure(kWdt + off)) << std::hex << off;
  // Stopped, the counter holds its value; enabled again, it goes on from there.
  wr(chip, kWdt + wdt::kCtr, 0);
  chip.runUntil(tick(600.5));
  EXPECT_EQ(rd(chip, kWdt + wdt::kTim), 300u);
  EXPECT_EQ(chip.wdt().resetAt(), kNever);
}

TEST_F(Watchdog, GatedClockRefusesAccessAndPowerOnIsTheResetCause) {
  chip.powerOn();
  EXPECT_EQ(rd(chip, kRststat), 1u << chip.params().rstPowerOnBit);
  wr(chip, kRstclr, Scu::kRstclrRsclr);
  EXPECT_EQ(rd(chip, kRststat), 0u);
  chip.systemReset();
  EXPECT_EQ(rd(chip, kRststat), 1u << chip.params().rstSystemBit);
  const unsigned errors = chip.diag().firmwareErrors;
  wr(chip, kWdt + wdt::kCtr, wdt::kCtrEnb);  // the reset gated the clock again
  EXPECT_EQ(chip.diag().firmwareErrors, errors + 1);
  EXPECT_FALSE(chip.wdt().running());
}

}  // namespace

namespace {

// A lock-up with the watchdog running is noted, not counted, and ended by the watchdog's reset;
// without the watchdog it stays a firmware error (the test program locks up again after the reset).
TEST(WatchdogLockup, RunningWatchdogEndsALockUp) {
  Chip chip{"chip"};
  load(chip, "fail_lockup");
  chip.powerOn();
  wr(chip, 0x40010024, 0xC0);
  wr(chip, 0x40010310, 1u << chip.params().wdtGateBit);
  wr(chip, 0x40010024, 0xC3);
  wr(chip, Wdt::kBase + wdt::kWub, 327);  // 10 ms
  wr(chip, Wdt::kBase + wdt::kCtr, wdt::kCtrEnb);
  chip.runUntil(5 * kPsPerMs);
  EXPECT_EQ(chip.state(), Chip::State::LockedUp);
  EXPECT_TRUE(chip.lockupEndsInReset());
  EXPECT_EQ(chip.diag().firmwareErrors, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
  chip.runUntil(12 * kPsPerMs);
  EXPECT_EQ(chip.watchdogResets(), 1u);
  EXPECT_EQ(chip.state(), Chip::State::LockedUp) << "locked up again after the reset";
  EXPECT_FALSE(chip.lockupEndsInReset());
  EXPECT_EQ(chip.diag().firmwareErrors, 1u);
}

}  // namespace
