// The real start-up stage (boot.bin) and provisioning image, run on the emulated target chip:
// which partition starts for each status byte and partition content, and that the image
// started runs properly on the state the stage leaves (clock set-up, veneers installed).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "twin/xmc1300/chip.h"
#include "twin/xmc1300/hex.h"

namespace {

using twin::xmc1300::Chip;
using twin::xmc1300::kPsPerMs;

const std::string kDir = XFU_FIRMWARE_DIR;

std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream f(kDir + "/" + name, std::ios::binary);
  if (!f) ADD_FAILURE() << "cannot read " << kDir << "/" << name << ": build the firmware first (make firmware)";
  return {std::istreambuf_iterator<char>(f), {}};
}

constexpr uint32_t kBoot = 0x10001000, kP1 = 0x10004000, kP2 = 0x10008000, kStatus = 0x1000D000;

enum class Content { Erased, Lumiqo1, Lumiqo2, Garbage };
enum class Started { Partition1, Partition2, Idle };

struct Case {
  const char* name;
  int status;  // byte 0 of the status page; -1 = erased page
  Content p1, p2;
  Started expect;
};

const Case kCases[] = {
    {"status1_starts_partition1", 1, Content::Lumiqo1, Content::Lumiqo2, Started::Partition1},
    {"status2_starts_partition2", 2, Content::Lumiqo1, Content::Lumiqo2, Started::Partition2},
    {"erased_status_prefers_partition1", -1, Content::Lumiqo1, Content::Lumiqo2, Started::Partition1},
    {"zero_status_prefers_partition1", 0, Content::Lumiqo1, Content::Lumiqo2, Started::Partition1},
    {"erased_status_only_partition2_valid", -1, Content::Erased, Content::Lumiqo2, Started::Partition2},
    {"status1_but_partition1_erased_falls_back", 1, Content::Erased, Content::Lumiqo2, Started::Partition2},
    {"status2_but_partition2_garbage_falls_back", 2, Content::Lumiqo1, Content::Garbage, Started::Partition1},
    {"nothing_plausible_idles", 7, Content::Erased, Content::Garbage, Started::Idle},
    // An image linked for the other partition: its reset address lies outside, so it is refused.
    {"partition1_holding_partition2_build_is_refused", 1, Content::Lumiqo2, Content::Erased, Started::Idle},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BootStage : public ::testing::TestWithParam<Case> {};

void Place(Chip& chip, uint32_t addr, Content c) {
  std::vector<uint8_t> bytes;
  switch (c) {
    case Content::Erased:
      return;
    case Content::Lumiqo1:
      bytes = ReadFile("lumiqo1.bin");
      break;
    case Content::Lumiqo2:
      bytes = ReadFile("lumiqo2.bin");
      break;
    case Content::Garbage:  // stack pointer outside SRAM, even reset address
      bytes = {0x00, 0x10, 0x00, 0x30, 0x00, 0x40, 0x00, 0x10};
      break;
  }
  chip.loadFlash(addr, bytes.data(), bytes.size());
}

Started Where(uint32_t pc) {
  if (pc >= kP1 && pc < kP1 + 0x4000) return Started::Partition1;
  if (pc >= kP2 && pc < kP2 + 0x4000) return Started::Partition2;
  return Started::Idle;
}

TEST_P(BootStage, StartsTheExpectedImage) {
  const Case& c = GetParam();
  Chip chip("target");
  const auto boot = ReadFile("boot.bin");
  ASSERT_FALSE(boot.empty());
  chip.loadFlash(kBoot, boot.data(), boot.size());
  Place(chip, kP1, c.p1);
  Place(chip, kP2, c.p2);
  if (c.status >= 0) {
    const uint8_t b = static_cast<uint8_t>(c.status);
    chip.loadFlash(kStatus, &b, 1);
  }
  chip.powerOn();
  chip.runUntil(20 * kPsPerMs);

  const uint32_t pc = chip.cpu().reg(15);
  EXPECT_EQ(Where(pc), c.expect) << "pc=0x" << std::hex << pc;
  EXPECT_FALSE(chip.cpu().lockedUp());
  EXPECT_EQ(chip.diag().firmwareErrors, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
  EXPECT_EQ(chip.diag().gaps, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
  if (c.expect == Started::Idle) {
    EXPECT_GE(pc, kBoot);
    EXPECT_LT(pc, kBoot + boot.size()) << "the idle loop is the stage's own";
    uint32_t veneer = 0;
    ASSERT_TRUE(chip.peek32(0x2000000C, veneer));
    EXPECT_EQ(veneer, 0u) << "nothing was started, nothing installed";
  } else {
    // The started image ran its own start-up: veneers in SRAM, clock at 32 MHz.
    uint32_t veneer = 0, clock = 0;
    ASSERT_TRUE(chip.peek32(0x2000000C, veneer));
    ASSERT_TRUE(chip.peek32(0x20003FFC, clock));
    EXPECT_NE(veneer, 0u);
    EXPECT_EQ(clock, 32000000u);
    EXPECT_EQ(chip.mclkHz(), 32000000u);
    EXPECT_LE(chip.cpu().msp(), 0x20000548u);
    EXPECT_GE(chip.cpu().msp(), 0x20000148u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BootStage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The provisioning image as a whole: a fresh target starts lumiqo1 and keeps its flash.
TEST(Provisioning, FreshTargetStartsPartition1AndWritesNoFlash) {
  twin::xmc1300::HexImage image;
  std::string error;
  ASSERT_TRUE(twin::xmc1300::readIntelHexFile(kDir + "/target-provision.hex", image, error)) << error;
  Chip chip("target");
  for (const auto& [addr, bytes] : image.segments) chip.loadFlash(addr, bytes.data(), bytes.size());
  const std::vector<uint8_t> before = chip.flash();
  chip.powerOn();
  chip.runUntil(20 * kPsPerMs);
  EXPECT_EQ(Where(chip.cpu().reg(15)), Started::Partition1);
  EXPECT_TRUE(chip.flashOps().empty());
  EXPECT_TRUE(chip.flash() == before);
  EXPECT_EQ(chip.diag().firmwareErrors, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
}

}  // namespace
