// Lumiqo, the real application images, on the emulated target provisioned
// as in the field (start-up stage, tables, status page, sarnet in the store),
// with a scripted SPI master in place of the gateway.
#include <ostream>
#include <array>

#include "fw_bench.h"

namespace fwtest {
namespace {

using twin::xmc1300::UsicChannel;

constexpr std::array<unsigned, 6> kLedPins = {0, 1, 6, 7, 8, 9};

struct PinEvent {
  unsigned pin;
  int level;
  Ps t;
};

class App : public ::testing::Test {
 protected:
  explicit App(uint16_t adc = 0) : rig_(adc) {}
  void TearDown() override { ExpectClean(rig_.bench()); }

  // partition 2: lumiqo2 in partition 2 and the status page naming it.
  // Waits until the listener is armed and, unless told otherwise, until main
  // has switched the six LED pins to open-drain; pin events count from then.
  void Boot(int partition = 1, bool toLight = true) {
    rig_.Provision();
    if (partition == 2) {
      LoadHex(rig_.bench(), target(), "lumiqo2.hex");
      const uint8_t two = 2;
      target().loadFlash(kStatusPage, &two, 1);
    }
    auto& port0 = target().port(0);
    port0.onChange = [this](unsigned pin, int level, Ps t) {
      for (unsigned p : kLedPins)
        if (p == pin) events_.push_back({pin, level, t});
    };
    ASSERT_TRUE(rig_.BootToListener()) << "the application never armed its SPI interrupt";
    if (toLight) {
      ASSERT_TRUE(bench().runUntil(
          [&] {
            return std::all_of(kLedPins.begin(), kLedPins.end(),
                               [&](unsigned p) { return target().port(0).mode(p) == 0xC0; });
          },
          50 * kPsPerMs, 10 * kPsPerUs));
    }
    events_.clear();
  }
  Chip& target() { return rig_.target(); }
  Bench& bench() { return rig_.bench(); }
  uint32_t Outputs() {
    uint32_t v = 0;
    for (unsigned p : kLedPins) v |= uint32_t(target().port(0).out(p)) << p;
    return v;
  }
  uint32_t UsicReg(uint32_t off) {
    uint32_t v = 0;
    EXPECT_TRUE(target().usic(0).read(off, v, target().now()));
    return v;
  }
  bool SramHoldsStore() {
    const uint8_t* sram = target().sram() + (kFlasherRam - twin::xmc1300::kSramBase);
    const uint8_t* store = target().flash().data() + (kStore - twin::xmc1300::kFlashBase);
    return std::equal(store, store + 2048, sram);
  }
  bool SramUntouched() {
    const uint8_t* sram = target().sram() + (kFlasherRam - twin::xmc1300::kSramBase);
    return std::all_of(sram, sram + 2048, [](uint8_t b) { return b == 0; });
  }
  bool RunUntilSteps(size_t n, Ps timeout) {
    return bench().runUntil([&] { return events_.size() >= n; }, timeout, 1 * kPsPerMs);
  }

  TargetRig rig_;
  std::vector<PinEvent> events_;
};

class AppInPartition : public App, public ::testing::WithParamInterface<int> {};

TEST_P(AppInPartition, StartsFromTheStatusByteAndRunsTheLight) {
  Boot(GetParam());
  EXPECT_EQ(Bench::imageAt(target().cpu().reg(15)), "partition " + std::to_string(GetParam()));
  ASSERT_TRUE(RunUntilSteps(1, 400 * kPsPerMs)) << "the light never moved";
  EXPECT_EQ(events_[0].pin, 0u);
}

TEST_P(AppInPartition, StartByteHandsTheChipToTheFlasher) {
  Boot(GetParam());
  ASSERT_TRUE(RunUntilSteps(2, 400 * kPsPerMs));
  rig_.SendStart();
  ASSERT_TRUE(rig_.InFlasher()) << "pc " << std::hex << target().cpu().reg(15) << " ipsr "
                                << target().cpu().ipsr();
  // Handler mode of interrupt 9 is kept; the interrupt itself and the
  // channel's receive events are off; the store is in SRAM.
  EXPECT_EQ(target().cpu().ipsr(), 16u + kUsicIrq);
  EXPECT_FALSE(target().cpu().irqEnabled(kUsicIrq));
  EXPECT_EQ(UsicReg(UsicChannel::kCcr) & 0xC000u, 0u);
  // The flasher runs SysTick again as its polled timebase, never its interrupt.
  EXPECT_EQ(target().cpu().sysTickCsr() & 2u, 0u) << "SysTick interrupt still on";
  EXPECT_TRUE(SramHoldsStore());
  // The light stays where it stopped.
  uint32_t frozen = Outputs();
  size_t steps = events_.size();
  bench().runFor(800 * kPsPerMs);
  EXPECT_EQ(Outputs(), frozen);
  EXPECT_EQ(events_.size(), steps);
  // The start byte was consumed: the flasher takes the next header whole
  // (a program header before any select is refused after its 16th byte).
  EXPECT_EQ(rig_.Relay(Program(kP2)), std::vector<uint8_t>{BSL_ERR_ADDRESS});
  EXPECT_EQ(rig_.answers(), [] {
    std::vector<uint8_t> a(15, BSL_BYTE_OK);
    a.push_back(BSL_ERR_ADDRESS);
    return a;
  }());
}

INSTANTIATE_TEST_SUITE_P(Lumiqo, AppInPartition, ::testing::Values(1, 2),
                         [](const auto& info) { return "partition" + std::to_string(info.param); });

TEST_F(App, OtherFirstByteStartsNothingAndTheListenerStaysArmed) {
  Boot();
  ASSERT_TRUE(RunUntilSteps(1, 400 * kPsPerMs));
  // A stray word half way through a step period: with the result 0 the steps
  // keep their 100 ms rhythm (SysTick resumes without a restart of its count).
  bench().runUntil(events_[0].t + 50 * kPsPerMs + 500 * kPsPerUs);
  rig_.bench().spiMaster().transfer(0x41);
  rig_.RunToIdle(10 * kPsPerMs);
  EXPECT_FALSE(rig_.InFlasher());
  EXPECT_TRUE(SramUntouched());
  EXPECT_TRUE(target().cpu().irqEnabled(kUsicIrq));
  EXPECT_EQ(UsicReg(UsicChannel::kCcr) & 0xC000u, 0xC000u);
  ASSERT_TRUE(RunUntilSteps(3, 400 * kPsPerMs));
  for (size_t i = 1; i < 3; ++i) {
    Ps d = events_[i].t - events_[i - 1].t;
    EXPECT_NEAR(double(d) / kPsPerMs, 100.0, 0.1) << "step " << i;
  }
  // ... and a start byte later still reaches the flasher.
  rig_.SendStart();
  EXPECT_TRUE(rig_.InFlasher());
  EXPECT_TRUE(SramHoldsStore());
}

// A gateway that was not reset relays ']' as a transfer pair: the second
// transfer fetches ']' back (the host's handshake), and the flasher still
// takes the next header whole.
TEST_F(App, StartBytePairIsAnsweredWithTheStartByte) {
  Boot();
  rig_.SendStart(true);
  ASSERT_TRUE(rig_.InFlasher());
  EXPECT_EQ(bench().spiMaster().answers.back(), BSL_START_BYTE);
  EXPECT_EQ(rig_.Relay(Program(kP2)), std::vector<uint8_t>{BSL_ERR_ADDRESS});
  EXPECT_EQ(rig_.answers().size(), 16u);
}

TEST_F(App, StartByteDuringSetUpIsServedAtOnce) {
  // A long converter calibration keeps main inside ADC_Init, after the
  // listener is armed and before SysTick starts.
  target().vadc().calibrationPs = 20 * kPsPerMs;
  Boot(1, false);
  rig_.SendStart();
  ASSERT_TRUE(rig_.InFlasher());
  EXPECT_TRUE(SramHoldsStore());
  // main never got to the LED modes or SysTick: nothing moves.
  EXPECT_NE(target().port(0).mode(6), 0xC0);
  bench().runFor(500 * kPsPerMs);
  EXPECT_TRUE(events_.empty());
}

// The light's period and order for a given converter result word.
struct LightCase {
  const char* name;
  uint16_t adc;
  bool validResult;
  double periodMs;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const LightCase& c, std::ostream* os) { *os << c.name; }
};

class AppLight : public App, public ::testing::WithParamInterface<LightCase> {
 protected:
  AppLight() : App(GetParam().adc) {}
};

// Stands in for group 1 result register 0 with a word whose valid bit is clear.
class InvalidResult : public twin::core::Device {
 public:
  bool read(uint32_t, unsigned, uint32_t& v, uint64_t) override {
    v = 0x00000FFFu;  // a full-scale value that must not be used
    return true;
  }
  bool write(uint32_t, unsigned, uint32_t, uint64_t) override { return true; }
  bool readIsPure(uint32_t) const override { return true; }
};

TEST_P(AppLight, StepsInOrderAtThePeriodOfTheResult) {
  const LightCase& c = GetParam();
  InvalidResult invalid;
  if (!c.validResult) target().cpu().bus().mapDevice(0x48030B00, 4, &invalid);
  Boot();
  for (unsigned p : kLedPins) EXPECT_EQ(target().port(0).mode(p), 0xC0) << "P0." << p << " open-drain";
  // Before the first step: P0.0 and P0.1 released (high), the others pulled low.
  EXPECT_EQ(Outputs(), 0x003u);
  ASSERT_TRUE(RunUntilSteps(13, Ps(14 * c.periodMs) * kPsPerMs));
  for (size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(events_[i].pin, kLedPins[i % 6]) << "step " << i;
    // Each pin changes level once per cycle of six steps.
    bool initiallyHigh = kLedPins[i % 6] < 2;
    EXPECT_EQ(events_[i].level, ((i / 6) % 2 == 0) != initiallyHigh ? 1 : 0) << "step " << i;
    if (i > 0) {
      EXPECT_NEAR(double(events_[i].t - events_[i - 1].t) / kPsPerMs, c.periodMs, 0.1) << "step " << i;
    }
  }
  // After twelve steps the pattern is back where it started.
  EXPECT_EQ(Outputs(), 0x003u ^ 0x001u);
}

INSTANTIATE_TEST_SUITE_P(Lumiqo, AppLight,
                         ::testing::Values(LightCase{"result_0", 0, true, 100.0},
                                           LightCase{"result_4095", 4095, true, 355.0},
                                           LightCase{"invalid_result", 4095, false, 100.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwtest
