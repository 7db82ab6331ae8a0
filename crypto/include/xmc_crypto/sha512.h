// SHA-512 (FIPS 180-4), streaming, for the image digest and the Ed25519 challenge. Freestanding:
// no heap, no library calls; the state lives wherever the caller puts it.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace xmc_crypto {

struct Sha512 {
  uint64_t h[8];
  uint8_t block[128];
  uint64_t total;  // bytes taken so far (images are far below 2^61 bytes)
  uint32_t used;   // bytes waiting in `block`
};

void sha512_init(Sha512& s);
void sha512_update(Sha512& s, const uint8_t* data, size_t length);
void sha512_final(Sha512& s, uint8_t digest[64]);
void sha512(const uint8_t* data, size_t length, uint8_t digest[64]);

}  // namespace xmc_crypto
