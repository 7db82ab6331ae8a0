#include "xmc_crypto/image_check.h"

namespace xmc_crypto {

const char* image_verdict_name(ImageVerdict v) {
  switch (v) {
    case ImageVerdict::Ok: return "signature good";
    case ImageVerdict::NoManifest: return "no whole manifest in the image's last page (truncated or not signed)";
    case ImageVerdict::BadMagic: return "not signed (no manifest)";
    case ImageVerdict::BadFormat: return "manifest of an unknown format";
    case ImageVerdict::BadLength: return "manifest's image length does not match its place";
    case ImageVerdict::KeyMismatch: return "signed with another key";
    case ImageVerdict::BadSignature: return "bad signature";
    case ImageVerdict::DigestMismatch: return "image differs from the signed one";
  }
  return "unknown verdict";
}

void key_id(const uint8_t publicKey[32], uint8_t id[BSL_MANIFEST_KEY_ID_LEN], Sha512& s) {
  uint8_t digest[64];
  sha512_init(s);
  sha512_update(s, publicKey, 32);
  sha512_final(s, digest);
  for (uint32_t i = 0; i < BSL_MANIFEST_KEY_ID_LEN; ++i) id[i] = digest[i];
}

ImageVerdict image_check(const uint8_t* partition, uint32_t signedLength, const uint8_t publicKey[32],
                         Ed25519Work& work, ImageCheck& c) {
  c.verdict = ImageVerdict::NoManifest;
  c.signature = Ed25519Result::Mismatch;
  const int32_t at = bsl_manifest_offset(signedLength);
  if (at < 0) return c.verdict;
  const uint8_t* m = partition + at;
  switch (bsl_manifest_read(m, static_cast<uint32_t>(at), &c.manifest)) {
    case BslManifestParse::Ok: break;
    case BslManifestParse::BadMagic: c.verdict = ImageVerdict::BadMagic; return c.verdict;
    case BslManifestParse::BadFormat: c.verdict = ImageVerdict::BadFormat; return c.verdict;
    case BslManifestParse::BadLength: c.verdict = ImageVerdict::BadLength; return c.verdict;
  }
  uint8_t id[BSL_MANIFEST_KEY_ID_LEN];
  key_id(publicKey, id, work.sha);
  for (uint32_t i = 0; i < BSL_MANIFEST_KEY_ID_LEN; ++i) {
    if (id[i] != c.manifest.keyId[i]) {
      c.verdict = ImageVerdict::KeyMismatch;
      return c.verdict;
    }
  }
  c.signature = ed25519_verify(m + BSL_MANIFEST_SIGNATURE_OFFSET, m, BSL_MANIFEST_SIGNED_LEN, publicKey, work);
  if (c.signature != Ed25519Result::Ok) {
    c.verdict = ImageVerdict::BadSignature;
    return c.verdict;
  }
  uint8_t digest[64];
  sha512_init(work.sha);
  sha512_update(work.sha, partition, c.manifest.imageLength);
  sha512_final(work.sha, digest);
  for (int i = 0; i < 64; ++i) {
    if (digest[i] != c.manifest.digest[i]) {
      c.verdict = ImageVerdict::DigestMismatch;
      return c.verdict;
    }
  }
  c.verdict = ImageVerdict::Ok;
  return c.verdict;
}

}  // namespace xmc_crypto
