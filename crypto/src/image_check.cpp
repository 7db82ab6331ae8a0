/*
 * Decides whether an image in a partition carries a manifest signed with a wanted key and still
 * matches it. The signed length gives the manifest's place; the manifest is parsed into the
 * caller's ImageCheck, its key id compared, its signature verified, and the image hashed last. Two
 * entry points test one given key; the board ones pick the key from a key page, apply a security
 * counter floor and answer with a boot reason, the manifest-only one leaving the image unhashed.
 * Hash and signature state live in the caller's Ed25519Work, so one work area serves one check at
 * a time.
 */
#include "xmc_crypto/image_check.h"

namespace xmc_crypto {
namespace {

// Apart from image_check, so that their buffers are not on the stack under the signature's check.
__attribute__((noinline)) bool KeyIdMatches(const uint8_t publicKey[32], const uint8_t* id, Sha512& s) {
  uint8_t own[BSL_MANIFEST_KEY_ID_LEN];
  key_id(publicKey, own, s);
  for (uint32_t i = 0; i < BSL_MANIFEST_KEY_ID_LEN; ++i)
    if (own[i] != id[i]) return false;
  return true;
}

__attribute__((noinline)) bool DigestMatches(const uint8_t* image, uint32_t length, const uint8_t* want, Sha256& s) {
  uint8_t digest[BSL_MANIFEST_DIGEST_LEN];
  sha256_init(s);
  sha256_update(s, image, length);
  sha256_final(s, digest);
  for (uint32_t i = 0; i < BSL_MANIFEST_DIGEST_LEN; ++i)
    if (digest[i] != want[i]) return false;
  return true;
}

}  // namespace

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
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a new one.
  return "unknown verdict";
}

// The id is the first BSL_MANIFEST_KEY_ID_LEN bytes of the key's SHA-512. Whatever `s` held before
// is lost, so it must not be in the middle of another hash.
void key_id(const uint8_t publicKey[32], uint8_t id[BSL_MANIFEST_KEY_ID_LEN], Sha512& s) {
  uint8_t digest[64];
  sha512_init(s);
  sha512_update(s, publicKey, 32);
  sha512_final(s, digest);
  for (uint32_t i = 0; i < BSL_MANIFEST_KEY_ID_LEN; ++i) id[i] = digest[i];
}

namespace {

// `prepared` null: the key is `publicKey` as it stands.
ImageVerdict Check(const uint8_t* partition, uint32_t signedLength, const uint8_t publicKey[32],
                   const Ed25519Key* prepared, Ed25519Work& work, ImageCheck& c) {
  c.verdict = ImageVerdict::NoManifest;
  // Preset so that a return before the signature step never leaves an Ok from an earlier check in
  // `c`.
  c.signature = Ed25519Result::Mismatch;
  const int32_t at = bsl_manifest_offset(signedLength);
  if (at < 0) return c.verdict;
  const uint8_t* m = partition + at;
  // The offset goes in too, so the parser can hold the manifest's image length against the place
  // it was found at.
  switch (bsl_manifest_read(m, static_cast<uint32_t>(at), &c.manifest)) {
    case BslManifestParse::Ok: break;
    case BslManifestParse::BadMagic: c.verdict = ImageVerdict::BadMagic; return c.verdict;
    case BslManifestParse::BadFormat: c.verdict = ImageVerdict::BadFormat; return c.verdict;
    case BslManifestParse::BadLength: c.verdict = ImageVerdict::BadLength; return c.verdict;
  }
  // Told apart from a bad signature, so an image signed with another key is reported as such.
  if (!KeyIdMatches(publicKey, c.manifest.keyId, work.sha)) {
    c.verdict = ImageVerdict::KeyMismatch;
    return c.verdict;
  }
  const uint8_t* signature = m + BSL_MANIFEST_SIGNATURE_OFFSET;
  c.signature = prepared ? ed25519_verify_key(signature, m, BSL_MANIFEST_SIGNED_LEN, *prepared, work)
                         : ed25519_verify(signature, m, BSL_MANIFEST_SIGNED_LEN, publicKey, work);
  if (c.signature != Ed25519Result::Ok) {
    c.verdict = ImageVerdict::BadSignature;
    return c.verdict;
  }
  // Length and digest are used only after the signature over the manifest has verified, so the
  // hash runs over a length the signer's manifest gave.
  if (!DigestMatches(partition, c.manifest.imageLength, c.manifest.digest, work.imageSha)) {
    c.verdict = ImageVerdict::DigestMismatch;
    return c.verdict;
  }
  c.verdict = ImageVerdict::Ok;
  return c.verdict;
}

}  // namespace

ImageVerdict image_check(const uint8_t* partition, uint32_t signedLength, const uint8_t publicKey[32],
                         Ed25519Work& work, ImageCheck& c) {
  return Check(partition, signedLength, publicKey, nullptr, work, c);
}

ImageVerdict image_check_key(const uint8_t* partition, uint32_t signedLength, const Ed25519Key& key,
                             Ed25519Work& work, ImageCheck& c) {
  return Check(partition, signedLength, key.bytes, &key, work, c);
}

// Judges the manifest alone, without reading the image, so it can run before the image is in
// place. The return value is the boot reason; `c` keeps the finer verdict.
uint8_t manifest_check_board(const uint8_t* m, uint32_t offset, const uint8_t* keyPage, uint32_t floor,
                             Ed25519Work& work, ImageCheck& c) {
  // Stands for each unknown-key return below; the other outcomes overwrite it.
  c.verdict = ImageVerdict::KeyMismatch;
  c.signature = Ed25519Result::Mismatch;
  const uint32_t n = bsl_key_count(keyPage);
  if (n == 0u) return BSL_BOOT_UNKNOWN_KEY;  // a damaged key page starts nothing new
  switch (bsl_manifest_read(m, offset, &c.manifest)) {
    case BslManifestParse::Ok: break;
    case BslManifestParse::BadMagic: c.verdict = ImageVerdict::BadMagic; return BSL_BOOT_UNSIGNED;
    case BslManifestParse::BadFormat: c.verdict = ImageVerdict::BadFormat; return BSL_BOOT_UNSIGNED;
    case BslManifestParse::BadLength: c.verdict = ImageVerdict::BadLength; return BSL_BOOT_UNSIGNED;
  }
  // The key the id names (a page holds at most BSL_KEYS_MAX), taken as the page keeps it prepared.
  uint32_t k = n;
  // k == n means no match. The loop does not stop at a hit, so if two entries carry the same id
  // the later one is taken.
  for (uint32_t i = 0; i < n; ++i) {
    bool same = true;
    for (uint32_t j = 0; j < BSL_MANIFEST_KEY_ID_LEN; ++j) same = same && bsl_key_id(keyPage, i)[j] == c.manifest.keyId[j];
    if (same) k = i;
  }
  if (k == n) return BSL_BOOT_UNKNOWN_KEY;
  const uint8_t* p = bsl_key_prepared(keyPage, k);
  // The key is unpacked into the work area, not onto the stack, and is then passed along with the
  // same `work`.
  Ed25519Key& key = work.prepared;
  for (uint32_t i = 0; i < 32; ++i) key.bytes[i] = p[i];
  // The prepared entry is 96 bytes: the key at 0, x at 32 and y at 64, each coordinate as eight
  // little-endian words. For i = 7 the reads are at 60 and 92.
  for (uint32_t i = 0; i < 8; ++i) {
    key.x.v[i] = bsl_le32(p + 32 + 4 * i);
    key.y.v[i] = bsl_le32(p + 64 + 4 * i);
  }
  // The page's id is the key's own (so a page cannot name one key and hold another).
  if (!KeyIdMatches(key.bytes, c.manifest.keyId, work.sha)) return BSL_BOOT_UNKNOWN_KEY;
  c.signature = ed25519_verify_key(m + BSL_MANIFEST_SIGNATURE_OFFSET, m, BSL_MANIFEST_SIGNED_LEN, key, work);
  if (c.signature != Ed25519Result::Ok) {
    c.verdict = ImageVerdict::BadSignature;
    return BSL_BOOT_BAD_SIGNATURE;
  }
  c.verdict = ImageVerdict::Ok;
  // A counter equal to the floor passes: with floor 5, counter 4 gives BSL_BOOT_BELOW_FLOOR and 5
  // gives BSL_BOOT_TRIAL. The verdict stays Ok in both cases, so a caller must look at the
  // returned reason.
  return c.manifest.securityCounter < floor ? BSL_BOOT_BELOW_FLOOR : BSL_BOOT_TRIAL;
}

uint8_t image_check_board(const uint8_t* partition, uint32_t signedLength, const uint8_t* keyPage, uint32_t floor,
                          Ed25519Work& work, ImageCheck& c) {
  c.verdict = ImageVerdict::Ok;
  // Under the open policy no manifest is read, so c.manifest and c.signature keep what the caller
  // had in them.
  if (bsl_key_policy(keyPage) == BslKeyPolicy::Open) return BSL_BOOT_TRIAL;
  const int32_t at = bsl_manifest_offset(signedLength);
  if (at < 0) {
    c.verdict = ImageVerdict::NoManifest;
    // Same precedence as in manifest_check_board: a page without keys is reported ahead of a
    // missing manifest.
    return bsl_key_count(keyPage) ? BSL_BOOT_UNSIGNED : BSL_BOOT_UNKNOWN_KEY;
  }
  const uint8_t reason = manifest_check_board(partition + at, static_cast<uint32_t>(at), keyPage, floor, work, c);
  if (reason != BSL_BOOT_TRIAL) return reason;
  if (!DigestMatches(partition, c.manifest.imageLength, c.manifest.digest, work.imageSha)) {
    c.verdict = ImageVerdict::DigestMismatch;
    // The boot reason is the one for a bad signature; only c.verdict tells that it was the image's
    // bytes that differed.
    return BSL_BOOT_BAD_SIGNATURE;
  }
  return BSL_BOOT_TRIAL;
}

}  // namespace xmc_crypto
