// The chip layer's self-check image (platform/xmc1300/probe) on the emulated chip: its own
// checks (start-up, veneers, division) must all pass, and the peripherals it sets up must run
// at the rates and levels the links need, as the emulator's independent model sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "twin/xmc1300/chip.h"

namespace {

using twin::xmc1300::Chip;
using twin::xmc1300::kPsPerMs;

class PlatformProbe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string path = std::string(XFU_FIRMWARE_DIR) + "/platform-probe.bin";
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << "cannot read " << path << ": build the firmware first (make firmware)";
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(f), {}};
    chip_ = new Chip("probe");
    chip_->loadFlash(0x10001000, image.data(), image.size());
    chip_->powerOn();
    // Junk in SRAM, so that a missing zero fill or data copy shows.
    std::memset(chip_->sram(), 0xA5, 0x4000);
    chip_->runUntil(50 * kPsPerMs);
  }
  static void TearDownTestSuite() {
    delete chip_;
    chip_ = nullptr;
  }
  static Chip* chip_;
};
Chip* PlatformProbe::chip_ = nullptr;

TEST_F(PlatformProbe, OwnChecksPass) {
  ASSERT_EQ(chip_->state(), Chip::State::Exited) << "probe did not finish; output: " << chip_->semihostOutput();
  EXPECT_EQ(chip_->exitStatus(), 0) << chip_->semihostOutput();
  EXPECT_EQ(chip_->semihostOutput(), "");
  EXPECT_EQ(chip_->diag().firmwareErrors, 0u) << (chip_->diag().messages.empty() ? "" : chip_->diag().messages[0]);
  EXPECT_EQ(chip_->diag().gaps, 0u) << (chip_->diag().messages.empty() ? "" : chip_->diag().messages[0]);
}

TEST_F(PlatformProbe, UartRunsAt19200) {
  const double baud = 1e12 / double(chip_->usic(1).bitTimePs());
  EXPECT_NEAR(baud, 19200.2, 0.1);
}

TEST_F(PlatformProbe, SpiMasterClocksAt400kHz) {
  EXPECT_TRUE(chip_->usic(0).isSpiMaster());
  EXPECT_TRUE(chip_->usic(0).msbFirst());
  EXPECT_TRUE(chip_->usic(0).selectInverted());
  EXPECT_EQ(chip_->usic(0).selectOutputs(), 1u);
  const double hz = 1e12 / double(chip_->usic(0).bitTimePs());
  EXPECT_NEAR(hz, 400000.0, 1.0);
}

TEST_F(PlatformProbe, PinsTakeLevelThenMode) {
  auto& p0 = chip_->port(0);
  EXPECT_EQ(p0.mode(0), 0x80);
  EXPECT_EQ(p0.level(0), 1) << "output level high";
  EXPECT_EQ(p0.level(1), 0) << "toggled from high";
  EXPECT_EQ(p0.level(6), 0) << "output level low";
  EXPECT_EQ(chip_->port(1).mode(2), 0xB8);
  EXPECT_EQ(chip_->port(1).alt(2), 7u);
  EXPECT_EQ(chip_->port(2).mode(5), 0x10);
}

}  // namespace
