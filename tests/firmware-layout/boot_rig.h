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
  uint32_t mclkHz = 0;  // the clock the image finds (the stage's own, but while it checks a signature)
  uint32_t pc = 0;
  twin::xmc1300::Ps ps = 0;  // from power-on to the first instruction of the image
};

// Runs from power-on (or the reset `reset` makes) until the stage jumps into a partition (a
// breakpoint on each partition's reset address: the only place the stage jumps to) or `bound`
// passes.
inline Jump RunToJump(Chip& chip, twin::xmc1300::Ps bound = 30 * kPsPerMs, void (*reset)(Chip&) = nullptr) {
  if (reset) reset(chip);
  else chip.powerOn();
  uint32_t entries[2] = {};
  for (int i = 0; i < 2; ++i) {
    chip.peek32((i ? kP2 : kP1) + 4, entries[i]);
    entries[i] &= ~1u;
    chip.cpu().setHardBreakpoint(entries[i], true);
  }
  const uint64_t start = chip.cpu().cycles();
  const twin::xmc1300::Ps t0 = chip.now();
  chip.runUntil(chip.now() + bound);
  Jump j;
  j.pc = chip.cpu().reg(15);
  j.where = chip.debugHalted() ? Where(j.pc) : Started::Idle;
  for (uint32_t e : entries) chip.cpu().setHardBreakpoint(e, false);
  j.cycles = chip.cpu().cycles() - start;
  j.ps = chip.now() - t0;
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
