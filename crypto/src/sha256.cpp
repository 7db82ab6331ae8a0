// SHA-256 with a 16-word rolling message schedule (the host; the M0 runs sha256_m0.S).
#include "xmc_crypto/sha256.h"

namespace xmc_crypto {

// The round constants; the M0's compression (sha256_m0.S) reads them too.
extern "C" const uint32_t xmc_sha256_k[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

#if defined(__ARM_ARCH_6M__)
// sha256_m0.S (from gen_sha256_m0.py), run from its copy in SRAM: a long call from flash.
extern "C" __attribute__((long_call)) void xmc_sha256_block_ram(uint32_t h[8], const uint8_t* block,
                                                                uint32_t* window);
extern "C" void xmc_sha256_install();
#endif

namespace {

const uint32_t kInitial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                              0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

void StoreBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

#if defined(__ARM_ARCH_6M__)
// The block must be word-aligned (the assembly loads words).
inline void Compress(Sha256& s, const uint8_t* block) { xmc_sha256_block_ram(s.h, block, s.window); }
// The M0 faults on a word load from an odd or half-word address, so sha256_update sends such input
// through s.block.
inline bool Aligned(const uint8_t* p) { return (reinterpret_cast<uintptr_t>(p) & 3u) == 0; }
#else
// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t Ror(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
// This Compress assembles its words from single bytes, so any address will do.
inline bool Aligned(const uint8_t*) { return true; }
inline void Compress(Sha256& s, const uint8_t* block) {
  uint32_t* h = s.h;
  uint32_t w[16];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           block[4 * i + 3];
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 64; ++t) {
    uint32_t wt;
    if (t < 16) {
      wt = w[t];
    } else {
      // Slot t & 15 still holds word t - 16 until it is overwritten below. For t = 16 the sum
      // takes slots 0, 1, 9 and 14 and the result replaces slot 0.
      const uint32_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const uint32_t s0 = Ror(w15, 7) ^ Ror(w15, 18) ^ (w15 >> 3);
      const uint32_t s1 = Ror(w2, 17) ^ Ror(w2, 19) ^ (w2 >> 10);
      wt = w[t & 15] = w[t & 15] + s0 + w[(t - 7) & 15] + s1;
    }
    const uint32_t t1 = hh + (Ror(e, 6) ^ Ror(e, 11) ^ Ror(e, 25)) + ((e & f) ^ (~e & g)) + xmc_sha256_k[t] + wt;
    const uint32_t t2 = (Ror(a, 2) ^ Ror(a, 13) ^ Ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The shift runs from hh down to a, so each value is copied before it is overwritten.
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The state before the block is added back in, which chains the blocks; h must therefore stay
  // untouched during the rounds.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}
#endif

}  // namespace

void sha256_init(Sha256& s) {
#if defined(__ARM_ARCH_6M__)
  // Comes before any block can be compressed, since Compress calls the routine at its SRAM copy.
  xmc_sha256_install();
#endif
  for (int i = 0; i < 8; ++i) s.h[i] = kInitial[i];
  s.total = 0;
  s.used = 0;
}

// Between calls s.used is 0 to 63, as a full block is compressed at once. Input may come in pieces
// of any size; a length of 0 changes nothing and does not read `data`.
void sha256_update(Sha256& s, const uint8_t* data, size_t length) {
  s.total += static_cast<uint32_t>(length);
  while (length) {
    // Bytes already buffered come first in the message, so the direct path needs an empty buffer.
    // With 3 bytes held and 200 arriving, 61 fill the block, 128 can go directly if aligned by
    // then, and 11 stay buffered.
    if (s.used == 0 && length >= 64 && Aligned(data)) {  // whole blocks straight from the caller's bytes
      Compress(s, data);
      data += 64;
      length -= 64;
      continue;
    }
    s.block[s.used++] = *data++;
    --length;
    if (s.used == 64) {
      Compress(s, s.block);
      s.used = 0;
    }
  }
}

void sha256_final(Sha256& s, uint8_t digest[32]) {
  const uint32_t total = s.total;
  s.block[s.used++] = 0x80;
  // The last 8 bytes of the final block hold the bit count. A 55-byte message plus its 0x80 ends
  // at 56 and fits; a 56-byte one ends at 57 and needs a second block.
  if (s.used > 56) {
    while (s.used < 64) s.block[s.used++] = 0;
    Compress(s, s.block);
    s.used = 0;
  }
  while (s.used < 56) s.block[s.used++] = 0;
  // The byte count times 8 is split over two words: 0x20000000 bytes give a high word of 1 and a
  // low word of 0.
  StoreBe32(s.block + 56, total >> 29);  // the bit count's high word
  StoreBe32(s.block + 60, total << 3);
  Compress(s, s.block);
  // The state is now the digest and s.used is not reset, so the next message needs sha256_init
  // first.
  for (int i = 0; i < 8; ++i) StoreBe32(digest + 4 * i, s.h[i]);
}

void sha256(const uint8_t* data, size_t length, uint8_t digest[32]) {
  Sha256 s;
  sha256_init(s);
  sha256_update(s, data, length);
  sha256_final(s, digest);
}

}  // namespace xmc_crypto
