// A signed image's check against one public key: its manifest's place and fields
// (bsl_manifest.h), the key id, the Ed25519 signature over the manifest, the image's SHA-256.
// Freestanding; what the start-up stage and the flasher call, and what xmc-image's own check
// is compared with.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "bsl_image.h"
#include "bsl_manifest.h"
#include "xmc_crypto/ed25519.h"
#include "xmc_crypto/sha256.h"

namespace xmc_crypto {

enum class ImageVerdict : uint8_t {
  Ok = 0,
  NoManifest,      // the last page holds fewer than 128 bytes: truncated, or not a signed image
  BadMagic,        // no manifest there (an unsigned image)
  BadFormat,       // a manifest of another format or length
  BadLength,       // the manifest's image length does not name its own place
  KeyMismatch,     // signed for another key (key id)
  BadSignature,    // see ImageCheck::signature
  DigestMismatch,  // the manifest is genuine but the image bytes are not the signed ones
};

const char* image_verdict_name(ImageVerdict v);

struct ImageCheck {
  ImageVerdict verdict;
  Ed25519Result signature;  // meaningful for BadSignature
  BslManifest manifest;     // meaningful from KeyMismatch on
};

// The key id of a public key: the first 8 bytes of its SHA-512.
void key_id(const uint8_t publicKey[32], uint8_t id[BSL_MANIFEST_KEY_ID_LEN], Sha512& scratch);

// `partition` holds the signed image's `signedLength` bytes (image + manifest).
// The result is also left in `out`, filled as far as the check got.
ImageVerdict image_check(const uint8_t* partition, uint32_t signedLength, const uint8_t publicKey[32],
                         Ed25519Work& work, ImageCheck& out);
// The same with a key prepared once (ed25519_key_prepare), as a board can keep it.
ImageVerdict image_check_key(const uint8_t* partition, uint32_t signedLength, const Ed25519Key& key,
                             Ed25519Work& work, ImageCheck& out);

// What a board decides about a newly recorded image (the start-up stage, the flasher, the PC
// tools' view of a board): with no key page (BslKeyPolicy::Open) every image passes; otherwise
// the key the manifest's id names among the page's keys (taken prepared, no decoding), the
// signature and digest, and then the security counter against `floor`. Returns BSL_BOOT_TRIAL
// (accepted) or the refusal's BslBootReason; `out` as image_check leaves it.
uint8_t image_check_board(const uint8_t* partition, uint32_t signedLength, const uint8_t* keyPage, uint32_t floor,
                          Ed25519Work& work, ImageCheck& out);

// The first half of image_check_board, for a flasher that has the manifest before the image:
// the 128 manifest bytes at `manifest` (to lie at `offset` in the partition), the key, the
// signature and the counter. The image's digest is then the caller's (out.manifest.digest).
uint8_t manifest_check_board(const uint8_t* manifest, uint32_t offset, const uint8_t* keyPage, uint32_t floor,
                             Ed25519Work& work, ImageCheck& out);

}  // namespace xmc_crypto
