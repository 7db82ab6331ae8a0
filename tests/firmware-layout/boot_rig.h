// The real start-up stage (boot.bin) on the emulated target chip, watched at the instant it jumps
// into a partition: shared by boot_twin_test and bench-boot.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "twin/xmc1300/chip.h"

namespace boottest {

using twin::xmc1300::Chip;
using twin::xmc1300::kPsPerMs;

inline const std::string kDir = XFU_FIRMWARE_DIR;

inline std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream f(kDir + "/" + name, std::ios::binary);
  if (!f) ADD_FAILURE() << "cannot read " << kDir << "/" << name << ": build the firmware first (make firmware)";
  return {std::istreambuf_iterator<char>(f), {}};
}

constexpr uint32_t kBoot = 0x10001000, kP1 = 0x10004000, kP2 = 0x10008000, kStatus = 0x1000D000;

enum class Started { Partition1, Partition2, Idle };

inline Started Where(uint32_t pc) {
  if (pc >= kP1 && pc < kP1 + 0x4000) return Started::Partition1;
  if (pc >= kP2 && pc < kP2 + 0x4000) return Started::Partition2;
  return Started::Idle;
}

inline std::vector<uint8_t> PagePadded(std::vector<uint8_t> bytes) {
  bytes.resize((bytes.size() + 255) / 256 * 256, 0x00);  // as the loader cuts and provisioning places it
  return bytes;
}

struct Jump {
  Started where = Started::Idle;
  uint64_t cycles = 0;  // from power-on to the first instruction of the image
  uint32_t mclkHz = 0;  // the clock the stage ran at
  uint32_t pc = 0;
};

// Steps one MCLK cycle at a time from power-on (or the reset `reset` makes) until the PC is in a
// partition or `bound` passes.
inline Jump RunToJump(Chip& chip, twin::xmc1300::Ps bound = 30 * kPsPerMs, void (*reset)(Chip&) = nullptr) {
  if (reset) reset(chip);
  else chip.powerOn();
  const uint64_t start = chip.cpu().cycles();
  bound += chip.now();
  Jump j;
  while (chip.now() < bound) {
    chip.runUntil(chip.now() + chip.cyclePs());
    j.pc = chip.cpu().reg(15);
    j.where = Where(j.pc);
    if (j.where != Started::Idle) break;
  }
  j.cycles = chip.cpu().cycles() - start;
  j.mclkHz = chip.mclkHz();
  return j;
}

inline Chip& WithBoot(Chip& chip) {
  const auto boot = ReadFile("boot.bin");
  EXPECT_FALSE(boot.empty());
  chip.loadFlash(kBoot, boot.data(), boot.size());
  return chip;
}

}  // namespace boottest
