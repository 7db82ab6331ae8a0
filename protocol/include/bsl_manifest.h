// The signed image's manifest: where it lies in the partition, its fields, and what its signature
// covers. One definition for the host tool (xmc-image), the firmware and the emulator's tools.
//
// Layout of a signed image in its 16 KB partition (offsets from the partition's first byte):
//   [0, codeLength)            the application, as linked (header words first, as always)
//   [codeLength, imageLength)  zero bytes up to the next 256-byte page boundary
//   [imageLength, +128)        the manifest, on the page after the image (the rest of that page 0)
// The signed image is imageLength + 256 bytes: what halvex sends, the flasher programs and its
// record's length holds, so the manifest is found from that length alone: it starts the page
// holding the last byte, and a length that leaves fewer than 128 bytes there is a truncated
// manifest. imageLength is at most 16 KB - 256 (the manifest needs its page).
//
// Manifest (little-endian):
//   0   4  magic "XMAN" (BSL_MANIFEST_MAGIC)
//   4   2  format (1)
//   6   2  manifest length (128)
//   8   1  version major      9  1  minor      10  2  patch
//   12  4  build number
//   16  4  security counter (what a rollback floor compares)
//   20  4  imageLength: bytes before the manifest, a multiple of 256
//   24  8  key id: the first 8 bytes of SHA-512 of the 32-byte Ed25519 public key
//   32 32  SHA-256 of the partition's bytes [0, imageLength)
//   64 64  Ed25519 signature (RFC 8032, pure Ed25519) over manifest bytes [0, 64)
//
// Why the image enters through a digest in the signed manifest: the M0 hashes the image once
// either way (pure Ed25519 over image || manifest hashes it inside the challenge R || A || M), but
// a signed 64-byte manifest can be checked before a single page of the image has arrived (a
// flasher can refuse before it erases), and the image then checked as its pages come in. And the
// digest can then be SHA-256 rather than the SHA-512 Ed25519's challenge must use: on the M0
// (32-bit operations only) SHA-256 costs about a fifth of SHA-512 per byte, and the image's hash
// is most of the verify's time; its 128-bit collision resistance matches Ed25519's security. It
// stays plain Ed25519, which any library verifies.
//
// Freestanding like bsl_image.h: <stdint.h>/<stddef.h> only, constexpr, no statics.
#ifndef BSL_MANIFEST_H
#define BSL_MANIFEST_H

#include <stddef.h>
#include <stdint.h>

#include "bsl_image.h"
#include "bsl_protocol.h"

inline constexpr uint32_t BSL_MANIFEST_MAGIC = 0x4E414D58u;  // "XMAN" in memory
inline constexpr uint16_t BSL_MANIFEST_FORMAT = 1;
inline constexpr uint32_t BSL_MANIFEST_LEN = 128;
inline constexpr uint32_t BSL_MANIFEST_SIGNED_LEN = 64;  // bytes the signature covers
inline constexpr uint32_t BSL_MANIFEST_KEY_ID_LEN = 8;
inline constexpr uint32_t BSL_MANIFEST_DIGEST_OFFSET = 32;
inline constexpr uint32_t BSL_MANIFEST_DIGEST_LEN = 32;  // SHA-256
inline constexpr uint32_t BSL_MANIFEST_SIGNATURE_OFFSET = 64;
inline constexpr uint32_t BSL_MANIFEST_KEY_ID_OFFSET = 24;
// The longest image a partition can carry with its manifest.
inline constexpr uint32_t BSL_MANIFEST_MAX_IMAGE = BSL_PARTITION_SIZE - BSL_PAGE_LEN;

static_assert(BSL_MANIFEST_LEN <= BSL_PAGE_LEN, "the manifest fits the page after the image");
static_assert(BSL_MANIFEST_SIGNATURE_OFFSET + 64 == BSL_MANIFEST_LEN, "the signature ends the manifest");
static_assert(BSL_MANIFEST_DIGEST_OFFSET + BSL_MANIFEST_DIGEST_LEN == BSL_MANIFEST_SIGNED_LEN, "the digest ends the signed part");

// Plain data (no initialisers, so firmware copies it without memcpy/memset): `BslManifest m{}`.
struct BslManifest {
  uint8_t major, minor;
  uint16_t patch;
  uint32_t build;
  uint32_t securityCounter;
  uint32_t imageLength;
  uint8_t keyId[BSL_MANIFEST_KEY_ID_LEN];
  uint8_t digest[BSL_MANIFEST_DIGEST_LEN];
  uint8_t signature[64];
};

constexpr uint32_t bsl_manifest_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
constexpr uint16_t bsl_manifest_le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
constexpr void bsl_manifest_put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void bsl_manifest_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The image length a code length of `codeLength` bytes takes: up to the next page boundary.
constexpr uint32_t bsl_manifest_image_length(uint32_t codeLength) {
  return (codeLength + static_cast<uint32_t>(BSL_PAGE_LEN) - 1u) / static_cast<uint32_t>(BSL_PAGE_LEN) *
         static_cast<uint32_t>(BSL_PAGE_LEN);
}

// The whole signed image's length for an image of `imageLength` bytes.
constexpr uint32_t bsl_manifest_signed_length(uint32_t imageLength) {
  return imageLength + static_cast<uint32_t>(BSL_PAGE_LEN);
}

// Where the manifest of a signed image of `signedLength` bytes (image + manifest page, or cut
// after the manifest's 160 bytes) starts: the page holding its last byte. -1 when no whole
// manifest fits there (a truncated one) or the length is not that of a signed image.
constexpr int32_t bsl_manifest_offset(uint32_t signedLength) {
  if (signedLength == 0u || signedLength > BSL_PARTITION_SIZE) return -1;
  const uint32_t offset = (signedLength - 1u) / static_cast<uint32_t>(BSL_PAGE_LEN) * static_cast<uint32_t>(BSL_PAGE_LEN);
  if (offset == 0u || signedLength - offset < BSL_MANIFEST_LEN) return -1;
  return static_cast<int32_t>(offset);
}

enum class BslManifestParse : uint8_t { Ok, BadMagic, BadFormat, BadLength };

// Reads the 128 bytes at `m`; `offset` is where they lie in the partition (their imageLength
// must name exactly that place). `out` is filled as far as it was read.
constexpr BslManifestParse bsl_manifest_read(const uint8_t* m, uint32_t offset, BslManifest* out) {
  if (bsl_manifest_le32(m) != BSL_MANIFEST_MAGIC) return BslManifestParse::BadMagic;
  if (bsl_manifest_le16(m + 4) != BSL_MANIFEST_FORMAT || bsl_manifest_le16(m + 6) != BSL_MANIFEST_LEN)
    return BslManifestParse::BadFormat;
  BslManifest& r = *out;
  r.major = m[8];
  r.minor = m[9];
  r.patch = bsl_manifest_le16(m + 10);
  r.build = bsl_manifest_le32(m + 12);
  r.securityCounter = bsl_manifest_le32(m + 16);
  r.imageLength = bsl_manifest_le32(m + 20);
  if (r.imageLength != offset || r.imageLength == 0u || r.imageLength % BSL_PAGE_LEN != 0u ||
      r.imageLength > BSL_MANIFEST_MAX_IMAGE)
    return BslManifestParse::BadLength;
  for (uint32_t i = 0; i < BSL_MANIFEST_KEY_ID_LEN; ++i) r.keyId[i] = m[BSL_MANIFEST_KEY_ID_OFFSET + i];
  for (uint32_t i = 0; i < BSL_MANIFEST_DIGEST_LEN; ++i) r.digest[i] = m[BSL_MANIFEST_DIGEST_OFFSET + i];
  for (uint32_t i = 0; i < 64; ++i) r.signature[i] = m[BSL_MANIFEST_SIGNATURE_OFFSET + i];
  return BslManifestParse::Ok;
}

// The 128 bytes of `in` (the signature as it stands: zero before signing).
constexpr void bsl_manifest_write(uint8_t* m, const BslManifest& in) {
  bsl_manifest_put32(m, BSL_MANIFEST_MAGIC);
  bsl_manifest_put16(m + 4, BSL_MANIFEST_FORMAT);
  bsl_manifest_put16(m + 6, static_cast<uint16_t>(BSL_MANIFEST_LEN));
  m[8] = in.major;
  m[9] = in.minor;
  bsl_manifest_put16(m + 10, in.patch);
  bsl_manifest_put32(m + 12, in.build);
  bsl_manifest_put32(m + 16, in.securityCounter);
  bsl_manifest_put32(m + 20, in.imageLength);
  for (uint32_t i = 0; i < BSL_MANIFEST_KEY_ID_LEN; ++i) m[BSL_MANIFEST_KEY_ID_OFFSET + i] = in.keyId[i];
  for (uint32_t i = 0; i < BSL_MANIFEST_DIGEST_LEN; ++i) m[BSL_MANIFEST_DIGEST_OFFSET + i] = in.digest[i];
  for (uint32_t i = 0; i < 64; ++i) m[BSL_MANIFEST_SIGNATURE_OFFSET + i] = in.signature[i];
}

// The security counter of the signed image a record of `signedLength` bytes covers in
// `partition`: false when no manifest lies there (an unsigned image).
constexpr bool bsl_manifest_counter(const uint8_t* partition, uint32_t signedLength, uint32_t* counter) {
  const int32_t at = bsl_manifest_offset(signedLength);
  if (at < 0) return false;
  BslManifest m{};
  if (bsl_manifest_read(partition + at, static_cast<uint32_t>(at), &m) != BslManifestParse::Ok) return false;
  *counter = m.securityCounter;
  return true;
}

// ---- the key page: the public keys a board starts images for ---------------------
// The last page of the start-up stage's area (BSL_KEY_PAGE_ADDR), written only by provisioning
// (boot/key_page.py); the flasher can never erase it. Little-endian:
//   0    4  magic "XKEY" (BSL_KEYS_MAGIC)
//   4    4  number of keys, 1..BSL_KEYS_MAX (two: the one in use and the next, for a rotation)
//   8  104  per key: its key id (8 bytes: bsl_manifest.h), then the key as the verifier keeps
//           it prepared (xmc_crypto::Ed25519Key: the 32-byte encoding, then x and y of the
//           decoded point as 32-byte little-endian values below p), so no boot decodes it
//   252  4  check: CRC-32 of bytes 0..251 XOR BSL_KEYS_SALT
// Policy: an erased page (no magic) is a board without a key: every image the CRC rules allow
// starts, as before signing. A page with the magic is a signed board; if its check or count is
// wrong, no key is usable and no new image starts (it fails closed, never open).
inline constexpr uint32_t BSL_KEY_PAGE_ADDR = 0x10003F00u;
inline constexpr uint32_t BSL_KEY_PAGE_LEN = 256u;
inline constexpr uint32_t BSL_KEYS_MAGIC = 0x59454B58u;  // "XKEY"
inline constexpr uint32_t BSL_KEYS_SALT = 0x4B455953u;
inline constexpr uint32_t BSL_KEYS_MAX = 2;
inline constexpr size_t BSL_KEYS_COUNT_AT = 4;
inline constexpr size_t BSL_KEYS_FIRST_AT = 8;
inline constexpr size_t BSL_KEY_PREPARED_LEN = 96;  // sizeof(xmc_crypto::Ed25519Key)
inline constexpr size_t BSL_KEY_ENTRY_LEN = BSL_MANIFEST_KEY_ID_LEN + BSL_KEY_PREPARED_LEN;
inline constexpr size_t BSL_KEYS_CHECK_AT = 252;
static_assert(BSL_KEYS_FIRST_AT + BSL_KEYS_MAX * BSL_KEY_ENTRY_LEN <= BSL_KEYS_CHECK_AT, "the keys fit their page");
static_assert((BSL_KEYS_FIRST_AT + BSL_MANIFEST_KEY_ID_LEN) % 4u == 0 && BSL_KEY_ENTRY_LEN % 4u == 0,
              "a prepared key lies word-aligned");

enum class BslKeyPolicy : uint8_t { Open, Signed, Damaged };

constexpr BslKeyPolicy bsl_key_policy(const uint8_t* page) {
  if (bsl_le32(page) != BSL_KEYS_MAGIC) return BslKeyPolicy::Open;
  const uint32_t n = bsl_le32(page + BSL_KEYS_COUNT_AT);
  if (n == 0u || n > BSL_KEYS_MAX || bsl_le32(page + BSL_KEYS_CHECK_AT) != (bsl_crc32(page, BSL_KEYS_CHECK_AT) ^ BSL_KEYS_SALT))
    return BslKeyPolicy::Damaged;
  return BslKeyPolicy::Signed;
}

// The number of usable keys (0 unless the policy is Signed).
constexpr uint32_t bsl_key_count(const uint8_t* page) {
  return bsl_key_policy(page) == BslKeyPolicy::Signed ? bsl_le32(page + BSL_KEYS_COUNT_AT) : 0u;
}
constexpr const uint8_t* bsl_key_id(const uint8_t* page, uint32_t i) {
  return page + BSL_KEYS_FIRST_AT + i * BSL_KEY_ENTRY_LEN;
}
// Key i as prepared (its first 32 bytes are the public key's encoding).
constexpr const uint8_t* bsl_key_prepared(const uint8_t* page, uint32_t i) {
  return bsl_key_id(page, i) + BSL_MANIFEST_KEY_ID_LEN;
}

// Seals a key page whose keys are in place.
constexpr void bsl_keys_seal(uint8_t* page, uint32_t count) {
  bsl_put_le32(page, BSL_KEYS_MAGIC);
  bsl_put_le32(page + BSL_KEYS_COUNT_AT, count);
  bsl_put_le32(page + BSL_KEYS_CHECK_AT, bsl_crc32(page, BSL_KEYS_CHECK_AT) ^ BSL_KEYS_SALT);
}

#endif  // BSL_MANIFEST_H
