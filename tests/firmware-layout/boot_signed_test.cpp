// The real start-up stage on the emulated target with a key page: which image a board with a key
// starts after a commit of partition 2 (partition 1 holds lumiqo1, recorded and confirmed), and
// what it reports. Images are the real lumiqo2, signed here with OpenSSL (independently of
// xmc-image), so a started one runs on.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "signed_rig.h"
#include "twin/xmc1300/hex.h"

namespace boottest {
namespace {

// The check's SRAM (memory_map.h): working memory, SHA-256's code, the stage's stack, and the
// field kernels' code above the flasher's area, below the start token.
constexpr uint32_t kWork = 0x20000548, kStackBottom = 0x20001800,
                   kStackTop = 0x20002000, kKernels = 0x20003800, kToken = 0x20003FE0;
constexpr uint8_t kWorkFill = 0xA7;

struct Case {
  const char* name;
  SignedBoard setup;
  Started expect;
  uint8_t reason;
};

const Case kCases[] = {
    {"no_key_starts_unsigned", {Keys::None, Image::Unsigned, 0, 0, false}, Started::Partition2, BSL_BOOT_TRIAL},
    {"no_key_starts_signed", {Keys::None, Image::SignedA, 1, 0, false}, Started::Partition2, BSL_BOOT_TRIAL},
    {"signed_by_the_key_starts", {Keys::A, Image::SignedA, 1, 0, false}, Started::Partition2, BSL_BOOT_TRIAL},
    {"second_key_of_a_rotation_starts", {Keys::AB, Image::SignedB, 1, 0, false}, Started::Partition2, BSL_BOOT_TRIAL},
    {"counter_at_the_floor_starts", {Keys::A, Image::SignedA, 5, 5, false}, Started::Partition2, BSL_BOOT_TRIAL},
    {"unsigned_falls_back", {Keys::A, Image::Unsigned, 0, 0, false}, Started::Partition1, BSL_BOOT_UNSIGNED},
    {"other_key_falls_back", {Keys::A, Image::SignedB, 1, 0, false}, Started::Partition1, BSL_BOOT_UNKNOWN_KEY},
    {"bad_signature_falls_back", {Keys::A, Image::BadSignature, 1, 0, false}, Started::Partition1, BSL_BOOT_BAD_SIGNATURE},
    {"image_changed_after_signing_falls_back", {Keys::A, Image::ImageChanged, 1, 0, false}, Started::Partition1, BSL_BOOT_BAD_SIGNATURE},
    {"truncated_manifest_falls_back", {Keys::A, Image::Truncated, 1, 0, false}, Started::Partition1, BSL_BOOT_UNSIGNED},
    {"counter_below_the_floor_falls_back", {Keys::A, Image::SignedA, 4, 5, false}, Started::Partition1, BSL_BOOT_BELOW_FLOOR},
    {"damaged_key_page_starts_no_new_image", {Keys::Damaged, Image::SignedA, 1, 0, false}, Started::Partition1, BSL_BOOT_UNKNOWN_KEY},
    {"refused_without_a_fallback_idles", {Keys::A, Image::Unsigned, 0, 0, true}, Started::Idle, BSL_BOOT_UNSIGNED},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BootSigned : public ::testing::TestWithParam<Case> {};

TEST_P(BootSigned, StartsOnlyWhatTheKeyAllows) {
  const Case& c = GetParam();
  Chip chip("target");
  Build(chip, c.setup);
  const Jump j = RunToJump(chip, 2000 * kPsPerMs);
  EXPECT_EQ(j.where, c.expect) << "pc=0x" << std::hex << j.pc;
  const BslBootReport r = ReadReport(chip);
  EXPECT_EQ(r.partition, c.expect == Started::Partition1 ? 1 : c.expect == Started::Partition2 ? 2 : 0);
  EXPECT_EQ(int(r.reason), int(c.reason));
  EXPECT_NE(r.resetCause & 1u, 0u) << "the power-on cause it read";
  // Whatever it checked, the image finds the boot ROM's clock (8 MHz, no wait state).
  EXPECT_EQ(j.mclkHz, 8000000u);
  EXPECT_EQ(chip.diag().firmwareErrors, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
  EXPECT_EQ(chip.diag().gaps, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
  if (c.expect == Started::Partition2) {
    // The started image runs on: its own clock set-up, no fault.
    chip.runUntil(chip.now() + 20 * kPsPerMs);
    EXPECT_EQ(Where(chip.cpu().reg(15)), Started::Partition2);
    EXPECT_EQ(chip.mclkHz(), 32000000u);
    EXPECT_EQ(chip.diag().firmwareErrors, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BootSigned, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A confirmed record is trusted as it stands: a keyed board starts it without any check (its
// working memory is never touched), even an unsigned one provisioned before the key.
struct Area {
  const char* what;
  uint32_t from, to;
};
constexpr Area kCheckAreas[] = {{"working memory and SHA-256's code", kWork, kStackBottom},
                                {"the field kernels' code", kKernels, kToken}};

TEST(BootSignedConfirmed, ConfirmedStartIsNotChecked) {
  Chip chip("target");
  Build(chip, {Keys::A, Image::Unsigned, 0, 0, false, 0, true});
  const Jump j = RunToJump(chip, 200 * kPsPerMs, [](Chip& ch) {
    ch.powerOn();
    for (const Area& a : kCheckAreas) std::memset(ch.sram() + (a.from - 0x20000000), kWorkFill, a.to - a.from);
  });
  EXPECT_EQ(j.where, Started::Partition2);
  EXPECT_EQ(int(ReadReport(chip).reason), int(BSL_BOOT_NAMED));
  for (const Area& a : kCheckAreas)
    for (uint32_t at = a.from; at < a.to; ++at)
      ASSERT_EQ(chip.sram()[at - 0x20000000], kWorkFill) << a.what << " was used at 0x" << std::hex << at;
}

// The check needs about 1 KB of stack, an image's whole stack area: the stage runs on a stack of
// its own (memory_map.h), so nothing below the images' data start is touched, and it stays
// above SHA-256's code, which lies below that stack.
TEST(BootSignedStack, CheckStaysWithinItsStack) {
  Chip chip("target");
  Build(chip, {Keys::A, Image::SignedA, 1, 0, false, BSL_MANIFEST_MAX_IMAGE});
  const Jump j = RunToJump(chip, 2000 * kPsPerMs, [](Chip& ch) {
    ch.powerOn();
    std::memset(ch.sram(), kWorkFill, 0x548);
    std::memset(ch.sram() + (kStackBottom - 0x20000000), kWorkFill, kStackTop - kStackBottom);
  });
  ASSERT_EQ(j.where, Started::Partition2);
  for (uint32_t a = 0; a < 0x548; ++a)
    ASSERT_EQ(chip.sram()[a], kWorkFill) << "the image's stack area was used at 0x" << std::hex << 0x20000000u + a;
  uint32_t deepest = kStackTop;
  for (uint32_t a = kStackBottom; a < kStackTop; ++a)
    if (chip.sram()[a - 0x20000000] != kWorkFill) {
      deepest = a;
      break;
    }
  std::printf("the check's deepest stack: 0x%08X (%u B of the stage's %u)\n", deepest, kStackTop - deepest,
              kStackTop - kStackBottom);
  EXPECT_GE(deepest, kStackBottom + 256u) << "within 256 bytes of SHA-256's code";
}

// The provisioned key page holds the development key prepared as our verifier prepares it, and
// the provisioned board starts an image signed with that key (the one the build signs with).
TEST(BootSignedProvisioning, KeyPagePreparesAsTheVerifierDoes) {
  twin::xmc1300::HexImage image;
  std::string error;
  ASSERT_TRUE(twin::xmc1300::readIntelHexFile(kDir + "/target-provision.hex", image, error)) << error;
  Bytes page(BSL_KEY_PAGE_LEN, 0);
  bool found = false;
  for (const auto& [addr, bytes] : image.segments)
    for (size_t i = 0; i < bytes.size(); ++i)
      if (addr + i >= kKeyPage && addr + i < kKeyPage + BSL_KEY_PAGE_LEN) {
        page[addr + i - kKeyPage] = bytes[i];
        found = true;
      }
  ASSERT_TRUE(found) << "no key page in target-provision.hex";
  ASSERT_EQ(bsl_key_policy(page.data()), BslKeyPolicy::Signed);
  ASSERT_EQ(bsl_key_count(page.data()), 1u);
  const uint8_t* p = bsl_key_prepared(page.data(), 0);
  xmc_crypto::Ed25519Key prepared{};
  ASSERT_EQ(xmc_crypto::ed25519_key_prepare(p, prepared), xmc_crypto::Ed25519Result::Ok);
  // Equal mod p (the verifier takes any value below 2^256; key_page.py writes x and y below p).
  const auto sameModP = [](const uint8_t* page32, const xmc_crypto::Fe& f) {
    xmc_crypto::Fe a{}, r1{}, r2{};
    for (int w = 0; w < 8; ++w) a.v[w] = bsl_le32(page32 + 4 * w);
    const xmc_crypto::Fe zero{};
    xmc_crypto::field_op(2, a, zero, r1);  // reduced below p
    xmc_crypto::field_op(2, f, zero, r2);
    return std::memcmp(r1.v, r2.v, sizeof r1.v) == 0;
  };
  EXPECT_TRUE(sameModP(p + 32, prepared.x)) << "x";
  EXPECT_TRUE(sameModP(p + 64, prepared.y)) << "y";
  EXPECT_EQ(std::memcmp(p, prepared.bytes, 32), 0);
}

}  // namespace
}  // namespace boottest
