// A board with a key page for the real start-up stage on the emulated target: keys made and
// images signed with OpenSSL (independently of xmc-image), the key page as provisioning writes
// it, the stage's report read back. Shared by boot_signed_test and bench-boot.
#pragma once
#include <cstring>
#include <vector>

#include "boot_rig.h"
#include "bsl_image.h"
#include "bsl_manifest.h"
#include "openssl_ref.h"
#include "xmc_crypto/ed25519.h"

namespace boottest {

using cryptotest::Bytes;
using cryptotest::KeyPair;

inline constexpr uint32_t kKeyPage = BSL_KEY_PAGE_ADDR, kReport = BSL_REPORT_ADDR;

inline const KeyPair& KeyA() {
  static const KeyPair k = cryptotest::NewKey();
  return k;
}
inline const KeyPair& KeyB() {
  static const KeyPair k = cryptotest::NewKey();
  return k;
}

// A key page as boot/key_page.py writes it, the prepared keys from our verifier.
inline Bytes KeyPage(const std::vector<const KeyPair*>& keys) {
  Bytes page(BSL_KEY_PAGE_LEN, 0xFF);
  for (size_t i = 0; i < keys.size(); ++i) {
    xmc_crypto::Ed25519Key prepared{};
    EXPECT_EQ(xmc_crypto::ed25519_key_prepare(keys[i]->pub.data(), prepared), xmc_crypto::Ed25519Result::Ok);
    uint8_t* e = page.data() + BSL_KEYS_FIRST_AT + i * BSL_KEY_ENTRY_LEN;
    uint8_t d[64];
    unsigned n = 0;
    EVP_Digest(keys[i]->pub.data(), 32, d, &n, EVP_sha512(), nullptr);
    std::memcpy(e, d, BSL_MANIFEST_KEY_ID_LEN);
    std::memcpy(e + 8, prepared.bytes, 32);
    for (int w = 0; w < 8; ++w) {
      bsl_put_le32(e + 40 + 4 * w, prepared.x.v[w]);
      bsl_put_le32(e + 72 + 4 * w, prepared.y.v[w]);
    }
  }
  bsl_keys_seal(page.data(), static_cast<uint32_t>(keys.size()));
  return page;
}

enum class Keys { None, A, AB, Damaged };
enum class Image { Unsigned, SignedA, SignedB, BadSignature, ImageChanged, Truncated };

struct SignedBoard {
  Keys keys;
  Image image;
  uint32_t counter = 1;      // the signed image's security counter
  uint32_t floor = 0;        // the status page's floor
  bool p1Erased = false;     // no fallback
  uint32_t imageLength = 0;  // lumiqo2 zero-filled to this length (0: its own pages)
  bool confirmed = false;    // partition 2's record confirmed (a start after its trial)
};

// Partition 1: lumiqo1, recorded and confirmed; partition 2: lumiqo2 as `s` makes it, recorded
// (unconfirmed unless told) and named, as the flasher's commit leaves it.
inline void Build(Chip& chip, const SignedBoard& s) {
  WithBoot(chip);
  Bytes page(BSL_STATUS_PAGE_LEN, 0xFF);
  if (!s.p1Erased) {
    const Bytes p1 = PagePadded(ReadFile("lumiqo1.bin"));
    chip.loadFlash(kP1, p1.data(), p1.size());
    bsl_record_write(page.data(), 1, {uint32_t(p1.size()), bsl_crc32(p1.data(), p1.size()), 1});
    page[0] = 1;
    EXPECT_TRUE(bsl_confirm_page(page.data(), 1));
  }
  page[0] = 2;
  Bytes p2 = PagePadded(ReadFile("lumiqo2.bin"));
  if (p2.size() < s.imageLength) p2.resize(s.imageLength, 0);
  const uint32_t image = uint32_t(p2.size());
  uint32_t length = image;
  if (s.image != Image::Unsigned) {
    length = cryptotest::SignInPlace(s.image == Image::SignedB ? KeyB() : KeyA(), p2, image, s.counter);
    if (s.image == Image::BadSignature) p2[image + BSL_MANIFEST_SIGNATURE_OFFSET + 40] ^= 0x10;
    if (s.image == Image::ImageChanged) p2[image - 1] ^= 0x01;  // in the padding: the image still runs
    if (s.image == Image::Truncated) length = image + BSL_MANIFEST_LEN - 1;
  }
  chip.loadFlash(kP2, p2.data(), p2.size());
  bsl_record_write(page.data(), 2, {length, bsl_crc32(p2.data(), length), 2});
  if (s.confirmed) {
    EXPECT_TRUE(bsl_confirm_page(page.data(), 2));
  }
  if (s.floor) bsl_status_raise_floor(page.data(), s.floor);
  chip.loadFlash(kStatus, page.data(), page.size());
  if (s.keys != Keys::None) {
    Bytes keys = s.keys == Keys::AB ? KeyPage({&KeyA(), &KeyB()}) : KeyPage({&KeyA()});
    if (s.keys == Keys::Damaged) keys[20] ^= 1;
    chip.loadFlash(kKeyPage, keys.data(), keys.size());
  }
}

inline BslBootReport ReadReport(Chip& chip) {
  uint8_t bytes[BSL_REPORT_LEN];
  for (uint32_t i = 0; i < BSL_REPORT_LEN; i += 4) {
    uint32_t w = 0;
    chip.peek32(kReport + i, w);
    bsl_put_le32(bytes + i, w);
  }
  BslBootReport r{};
  EXPECT_TRUE(bsl_boot_report_read(bytes, &r)) << "no report";
  return r;
}

}  // namespace boottest
