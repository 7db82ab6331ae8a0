// OpenSSL's Ed25519, the reference our verifier is judged against (tests only).
#pragma once
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "bsl_manifest.h"

namespace cryptotest {

using Bytes = std::vector<uint8_t>;

struct KeyPair {
  std::array<uint8_t, 32> seed{}, pub{};
};

inline KeyPair NewKey() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) throw std::runtime_error("keygen");
  EVP_PKEY_CTX_free(ctx);
  KeyPair k;
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(key, k.seed.data(), &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(key, k.pub.data(), &n);
  EVP_PKEY_free(key);
  return k;
}

inline std::array<uint8_t, 64> Sign(const std::array<uint8_t, 32>& seed, const Bytes& msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), 32);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::array<uint8_t, 64> sig{};
  size_t n = sig.size();
  if (!key || !md || EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md, sig.data(), &n, msg.data(), msg.size()) != 1)
    throw std::runtime_error("sign");
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return sig;
}

inline bool Verify(const uint8_t pub[32], const uint8_t sig[64], const Bytes& msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                  EVP_DigestVerify(md, sig, 64, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

// Signs the image in `partition` (its first `imageLength` bytes, a multiple of a page) as xmc-image
// signs, independently of it: OpenSSL's SHA-256, SHA-512 (key id) and Ed25519; the manifest goes
// into the page after the image. Returns the signed length (what a record covers).
inline uint32_t SignInPlace(const KeyPair& k, Bytes& partition, uint32_t imageLength, uint32_t counter) {
  BslManifest m{};
  m.major = 1;
  m.securityCounter = counter;
  m.imageLength = imageLength;
  uint8_t d[64];
  unsigned n = 0;
  EVP_Digest(k.pub.data(), 32, d, &n, EVP_sha512(), nullptr);
  std::memcpy(m.keyId, d, BSL_MANIFEST_KEY_ID_LEN);
  EVP_Digest(partition.data(), imageLength, m.digest, &n, EVP_sha256(), nullptr);
  if (partition.size() < bsl_manifest_signed_length(imageLength)) partition.resize(bsl_manifest_signed_length(imageLength), 0);
  uint8_t* page = partition.data() + imageLength;
  bsl_manifest_write(page, m);
  const auto sig = Sign(k.seed, Bytes(page, page + BSL_MANIFEST_SIGNED_LEN));
  std::memcpy(page + BSL_MANIFEST_SIGNATURE_OFFSET, sig.data(), 64);
  return bsl_manifest_signed_length(imageLength);
}

}  // namespace cryptotest
