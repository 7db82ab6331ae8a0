// SHA-256 (FIPS 180-4), streaming: the signed image's digest. On a 32-bit core without 64-bit
// arithmetic it costs about a fifth of SHA-512 per byte, at the 128-bit security level of Ed25519.
// Freestanding: no heap, no library calls.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace xmc_crypto {

struct Sha256 {
  uint32_t h[8];
  uint8_t block[64];
  uint32_t total;  // bytes taken so far (images are far below 2^29 bytes)
  uint32_t used;   // bytes waiting in `block`
};

void sha256_init(Sha256& s);
void sha256_update(Sha256& s, const uint8_t* data, size_t length);
void sha256_final(Sha256& s, uint8_t digest[32]);
void sha256(const uint8_t* data, size_t length, uint8_t digest[32]);

}  // namespace xmc_crypto
