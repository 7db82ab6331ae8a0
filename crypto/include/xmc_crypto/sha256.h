// SHA-256 (FIPS 180-4), streaming: the signed image's digest. On a 32-bit core without 64-bit
// arithmetic it costs about a fifth of SHA-512 per byte, at the 128-bit security level of Ed25519.
// Freestanding: no heap, no library calls. On the M0, sha256_init first copies the compression
// to its SRAM (XMC_SHA256_CODE_ADDR, memory_map.h), where it runs without flash wait states.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace xmc_crypto {

struct Sha256 {
  uint32_t h[8];
  uint8_t block[64];
  uint32_t total;  // bytes taken so far (images are far below 2^29 bytes)
  uint32_t used;   // bytes waiting in `block`
  // The M0's compression works here (sha256_m0.S: a..h and the schedule in one sliding window);
  // the host's C keeps its 16 words on the stack.
  uint32_t window[73];
};

void sha256_init(Sha256& s);
void sha256_update(Sha256& s, const uint8_t* data, size_t length);
void sha256_final(Sha256& s, uint8_t digest[32]);
void sha256(const uint8_t* data, size_t length, uint8_t digest[32]);

}  // namespace xmc_crypto
