// What xmc-image and halvex share: Ed25519 key files and a signed image's check against a key,
// over OpenSSL (the host's side of signing; the board runs our own verifier, crypto/, which this
// check also asks, so an image the board would refuse never passes here).
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bsl_manifest.h"
#include "halvex/hex.h"

namespace xmc_signing {

// A refusal, with the reason a person can act on.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string OpenSslError();

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A private or a public Ed25519 key from a PEM file.
Key LoadKey(const std::string& path, bool needPrivate);
std::array<uint8_t, 32> RawPublic(EVP_PKEY* key);
std::array<uint8_t, 64> Sha512(const uint8_t* data, size_t length);
// The image's digest in the manifest.
std::array<uint8_t, BSL_MANIFEST_DIGEST_LEN> ImageDigest(const uint8_t* data, size_t length);
std::string Hex(const uint8_t* p, size_t n);

// The bytes a HEX image fills, in whole pages: a signed image's length.
inline uint32_t SignedLength(const HexImage& image) { return image.pageCount * static_cast<uint32_t>(BSL_PAGE_LEN); }

// The manifest of a loaded signed image, or a refusal saying why there is none.
BslManifest ReadManifest(const HexImage& image, const std::string& path);
// A manifest cut short in its file (the rest of its page zero).
bool Truncated(const BslManifest& m);

// The signed image `image` (read from `path`) against the key in `keyPath` (private or public):
// its manifest, key id, signature (OpenSSL) and digest, then our verifier's verdict. Returns the
// manifest; throws Refusal with the reason.
BslManifest CheckSignature(const std::string& keyPath, const HexImage& image, const std::string& path);

}  // namespace xmc_signing
