// bench-boot: what the start-up stage's checks cost at boot, on the emulated target with the real
// boot image (figures, not pass/fail): cycles and ms from power-on to the image's first
// instruction, at the clock the stage runs at (the boot ROM's, from header word 4), for the header
// rule alone, the provisioned lumiqo1 record, a full 16 KB record, and the worst case: a stale
// 16 KB record on the named partition and a good 16 KB one on the other; and the revert after a
// failed trial (watchdog reset, 16 KB on trial named, 16 KB on the other side), with the bound.
// On a board with a key: the signature check of a new image (lumiqo2 as built, and the longest a
// partition carries with its manifest) as the time it adds to the start, at the clock the check
// runs at, against 300 ms; the time a confirmed start adds on a keyed board; the stage's size
// against its area.
#include <array>
#include <cstdio>

#include "boot_rig.h"
#include "bsl_image.h"
#include "signed_rig.h"

namespace boottest {
namespace {

struct Layout {
  const char* name;
  uint32_t length1;  // recorded length of partition 1; 0 = no record
  bool stale1;       // partition 1's record no longer matches
  uint32_t length2;  // recorded length of partition 2; 0 = no record (partition 2 then erased)
  bool afterWatchdog = false;  // the start follows a watchdog reset (records unconfirmed: a failed trial)
};

// Partition images filled to `length` (a full record covers bytes past lumiqo's own).
std::vector<uint8_t> Image(const char* bin, uint32_t length) {
  auto image = PagePadded(ReadFile(bin));
  if (image.size() < length) image.resize(length, 0x00);
  return image;
}

Jump Boot(const Layout& s) {
  Chip chip("target");
  WithBoot(chip);
  std::array<uint8_t, 256> page;
  page.fill(0xFF);
  page[0] = 1;
  const auto p1 = Image("lumiqo1.bin", s.length1);
  chip.loadFlash(kP1, p1.data(), p1.size());
  if (s.length1) {
    const uint32_t crc = bsl_crc32(p1.data(), s.length1) ^ (s.stale1 ? 1u : 0u);
    bsl_record_write(page.data(), 1, {s.length1, crc, 1});
  }
  if (s.length2) {
    const auto p2 = Image("lumiqo2.bin", s.length2);
    chip.loadFlash(kP2, p2.data(), p2.size());
    bsl_record_write(page.data(), 2, {s.length2, bsl_crc32(p2.data(), s.length2), 2});
  }
  chip.loadFlash(kStatus, page.data(), page.size());
  // After a watchdog reset the stage has run since the power-on (RSTSTAT holds the watchdog's bit alone).
  return RunToJump(chip, 500 * kPsPerMs, s.afterWatchdog ? +[](Chip& c) {
    c.powerOn();
    c.scu().setResetStatus(0);
    c.watchdogReset();
  } : nullptr);
}

TEST(BenchBoot, Figures) {
  const uint32_t lumiqo1 = static_cast<uint32_t>(PagePadded(ReadFile("lumiqo1.bin")).size());
  const Layout setups[] = {
      {"header rule alone (no record)", 0, false, 0},
      {"provisioned lumiqo1 record", lumiqo1, false, 0},
      {"full 16 KB record", BSL_PARTITION_SIZE, false, 0},
      {"worst: stale 16 KB, then good 16 KB", BSL_PARTITION_SIZE, true, BSL_PARTITION_SIZE},
      {"revert after a trial: 16 KB, 16 KB", BSL_PARTITION_SIZE, false, BSL_PARTITION_SIZE, true},
  };
  std::printf("trial bound BOOT_TRIAL_MS %u ms (watchdog WUB %u ticks of 32.768 kHz)\n", unsigned(BOOT_TRIAL_MS),
              unsigned(uint64_t{BOOT_TRIAL_MS} * 32768 / 1000));
  const Jump base = Boot(setups[0]);
  std::printf("start-up stage at %.1f MHz (boot ROM clock, header word 4; 0 flash wait states)\n",
              base.mclkHz / 1e6);
  for (const Layout& s : setups) {
    const Jump j = Boot(s);
    const double ms = double(j.cycles) * 1000.0 / j.mclkHz;
    const uint64_t crcCycles = j.cycles - base.cycles;
    const uint32_t crcBytes = s.length1 + s.length2;
    std::printf("%-38s %-10s %9llu cycles %7.2f ms", s.name,
                j.where == Started::Partition1 ? "starts 1" : j.where == Started::Partition2 ? "starts 2" : "idles",
                static_cast<unsigned long long>(j.cycles), ms);
    if (crcBytes)
      std::printf("  CRC %llu cycles over %u B (%.2f cycles/B, %.2f ms/KB)", static_cast<unsigned long long>(crcCycles),
                  crcBytes, double(crcCycles) / crcBytes, double(crcCycles) * 1000.0 / j.mclkHz / (crcBytes / 1024.0));
    std::printf("\n");
  }
}

// The start of a new image with and without a key page: the difference is the check.
TEST(BenchBoot, SignatureCheck) {
  const auto start = [](const SignedBoard& s, unsigned waitStates = 1) {
    twin::xmc1300::ChipParams params;
    params.flashWaitStates = waitStates;
    Chip chip("target", params);
    Build(chip, s);
    const Jump j = RunToJump(chip, 2000 * kPsPerMs);
    EXPECT_EQ(j.where, Started::Partition2);
    EXPECT_EQ(int(ReadReport(chip).reason), int(s.confirmed ? BSL_BOOT_NAMED : BSL_BOOT_TRIAL));
    return j;
  };
  constexpr double kCheckHz = 32e6;  // the clock the stage raises for the check
  double worstMs = 0;
  for (uint32_t length : {0u, BSL_MANIFEST_MAX_IMAGE}) {
    const Jump open = start({Keys::None, Image::SignedA, 1, 0, false, length});
    const Jump keyed = start({Keys::A, Image::SignedA, 1, 0, false, length});
    const double ms = double(keyed.ps - open.ps) / double(kPsPerMs);
    worstMs = ms > worstMs ? ms : worstMs;
    std::printf("signature check of a new %5u B image at %.0f MHz (1 flash wait state): %9.0f cycles %7.2f ms "
                "(start %.2f ms, without a key %.2f ms)\n",
                unsigned(length ? length : PagePadded(ReadFile("lumiqo2.bin")).size()), kCheckHz / 1e6,
                ms * kCheckHz / 1000.0, ms, double(keyed.ps) / double(kPsPerMs), double(open.ps) / double(kPsPerMs));
  }
  // The twin charges the wait state on every fetch from flash; the chip's prefetch hides most of
  // it, so the figure without it is the other bound.
  const SignedBoard largest{Keys::A, Image::SignedA, 1, 0, false, BSL_MANIFEST_MAX_IMAGE};
  SignedBoard largestOpen = largest;
  largestOpen.keys = Keys::None;
  const double noWaitMs = double(start(largest, 0).ps - start(largestOpen, 0).ps) / double(kPsPerMs);
  std::printf("the same 16128 B check without the flash wait state (the prefetch's best case): %9.0f cycles %7.2f ms "
              "(the hot code runs from SRAM, so the wait state costs little)\n",
              noWaitMs * kCheckHz / 1000.0, noWaitMs);
  std::printf("goal: boot-signature-check-ms %.1f <= 300 %s\n", worstMs, worstMs <= 300 ? "met" : "missed");
  const Jump openConfirmed = start({Keys::None, Image::SignedA, 1, 0, false, 0, true});
  const Jump keyedConfirmed = start({Keys::A, Image::SignedA, 1, 0, false, 0, true});
  const double extra = double(keyedConfirmed.ps - openConfirmed.ps) / double(kPsPerMs);
  std::printf("goal: boot-confirmed-extra-ms %.3f <= 0 %s\n", extra, extra <= 0 ? "met" : "missed");
  const size_t size = ReadFile("boot.bin").size();
  const size_t room = BSL_KEY_PAGE_ADDR - kBoot;  // the key page ends the 12 KB area
  std::printf("start-up stage %zu B of its 12 KB area (%zu B before the key page; the verifier is most of it)\n",
              size, room);
  std::printf("goal: boot-stage-bytes %zu <= %zu %s\n", size, room, size <= room ? "met" : "missed");
}

}  // namespace
}  // namespace boottest
