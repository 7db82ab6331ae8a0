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

#endif  // BSL_MANIFEST_H
