// SHA-512 with a 16-word rolling message schedule (128 B of stack, not 640), written for 32-bit
// cores: the 64-bit additions and constant rotations compile to inline pairs of instructions.
#include "xmc_crypto/sha512.h"

namespace xmc_crypto {
namespace {

const uint64_t kRound[80] = {
    0x428a2f98d728ae22u, 0x7137449123ef65cdu, 0xb5c0fbcfec4d3b2fu, 0xe9b5dba58189dbbcu, 0x3956c25bf348b538u,
    0x59f111f1b605d019u, 0x923f82a4af194f9bu, 0xab1c5ed5da6d8118u, 0xd807aa98a3030242u, 0x12835b0145706fbeu,
    0x243185be4ee4b28cu, 0x550c7dc3d5ffb4e2u, 0x72be5d74f27b896fu, 0x80deb1fe3b1696b1u, 0x9bdc06a725c71235u,
    0xc19bf174cf692694u, 0xe49b69c19ef14ad2u, 0xefbe4786384f25e3u, 0x0fc19dc68b8cd5b5u, 0x240ca1cc77ac9c65u,
    0x2de92c6f592b0275u, 0x4a7484aa6ea6e483u, 0x5cb0a9dcbd41fbd4u, 0x76f988da831153b5u, 0x983e5152ee66dfabu,
    0xa831c66d2db43210u, 0xb00327c898fb213fu, 0xbf597fc7beef0ee4u, 0xc6e00bf33da88fc2u, 0xd5a79147930aa725u,
    0x06ca6351e003826fu, 0x142929670a0e6e70u, 0x27b70a8546d22ffcu, 0x2e1b21385c26c926u, 0x4d2c6dfc5ac42aedu,
    0x53380d139d95b3dfu, 0x650a73548baf63deu, 0x766a0abb3c77b2a8u, 0x81c2c92e47edaee6u, 0x92722c851482353bu,
    0xa2bfe8a14cf10364u, 0xa81a664bbc423001u, 0xc24b8b70d0f89791u, 0xc76c51a30654be30u, 0xd192e819d6ef5218u,
    0xd69906245565a910u, 0xf40e35855771202au, 0x106aa07032bbd1b8u, 0x19a4c116b8d2d0c8u, 0x1e376c085141ab53u,
    0x2748774cdf8eeb99u, 0x34b0bcb5e19b48a8u, 0x391c0cb3c5c95a63u, 0x4ed8aa4ae3418acbu, 0x5b9cca4f7763e373u,
    0x682e6ff3d6b2b8a3u, 0x748f82ee5defb2fcu, 0x78a5636f43172f60u, 0x84c87814a1f0ab72u, 0x8cc702081a6439ecu,
    0x90befffa23631e28u, 0xa4506cebde82bde9u, 0xbef9a3f7b2c67915u, 0xc67178f2e372532bu, 0xca273eceea26619cu,
    0xd186b8c721c0c207u, 0xeada7dd6cde0eb1eu, 0xf57d4f7fee6ed178u, 0x06f067aa72176fbau, 0x0a637dc5a2c898a6u,
    0x113f9804bef90daeu, 0x1b710b35131c471bu, 0x28db77f523047d84u, 0x32caab7b40c72493u, 0x3c9ebe0a15c9bebcu,
    0x431d67c49c100d4cu, 0x4cc5d4becb3e42b6u, 0x597f299cfc657e2au, 0x5fcb6fab3ad6faecu, 0x6c44198c4a475817u};

const uint64_t kInitial[8] = {0x6a09e667f3bcc908u, 0xbb67ae8584caa73bu, 0x3c6ef372fe94f82bu, 0xa54ff53a5f1d36f1u,
                              0x510e527fade682d1u, 0x9b05688c2b3e6c1fu, 0x1f83d9abfb41bd6bu, 0x5be0cd19137e2179u};

// Through 32-bit halves: a variable 64-bit shift would be a libgcc call on the M0.
void StoreBe64(uint8_t* p, uint64_t v) {
  // The halves are then shifted by at most 24 bits, each within one 32-bit register: hi fills p[0]
  // to p[3], lo fills p[4] to p[7].
  const uint32_t hi = static_cast<uint32_t>(v >> 32), lo = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(hi >> (24 - 8 * i));
    p[4 + i] = static_cast<uint8_t>(lo >> (24 - 8 * i));
  }
}

// n must be 1 to 63, since a shift by 64 is undefined; the callers here pass constants only.
inline uint64_t Ror(uint64_t x, unsigned n) { return (x >> n) | (x << (64 - n)); }

uint64_t LoadBe64(const uint8_t* p) {
  uint64_t v = 0;
  // Shifts by a constant 8 each time and reads single bytes, so it needs neither a variable 64-bit
  // shift nor an aligned pointer.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// Folds one 128-byte block into h. The block may lie at any address, which is why sha512_update
// has no alignment test as sha256_update does.
void Compress(uint64_t h[8], const uint8_t* block) {
  uint64_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBe64(block + 8 * i);
  uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  for (int t = 0; t < 80; ++t) {
    uint64_t wt;
    if (t < 16) {
      wt = w[t];
    } else {
      // The 16 slots are a ring: for t = 17, slot 1 still holds word 1, and words 2, 10 and 15 are
      // read from the slots of the same number. Slot 1 then takes word 17, as word 1 is not needed
      // again.
      const uint64_t w15 = w[(t - 15) & 15], w2 = w[(t - 2) & 15];
      const uint64_t s0 = Ror(w15, 1) ^ Ror(w15, 8) ^ (w15 >> 7);
      const uint64_t s1 = Ror(w2, 19) ^ Ror(w2, 61) ^ (w2 >> 6);
      wt = w[t & 15] = w[t & 15] + s0 + w[(t - 7) & 15] + s1;
    }
    const uint64_t t1 = hh + (Ror(e, 14) ^ Ror(e, 18) ^ Ror(e, 41)) + ((e & f) ^ (~e & g)) + kRound[t] + wt;
    const uint64_t t2 = (Ror(a, 28) ^ Ror(a, 34) ^ Ror(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
    // Order matters: going from hh to a, each variable is read before its new value is stored. e
    // and a take the sums computed from the old values.
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adds the block's result to the state it started from, so the next block, or the digest,
  // depends on all blocks so far.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += hh;
}

}  // namespace

void sha512_init(Sha512& s) {
  for (int i = 0; i < 8; ++i) s.h[i] = kInitial[i];
  s.total = 0;
  s.used = 0;
}

// Keeps s.used at 0 to 127 between calls, so there is always room for the next byte and for the
// padding's first one. A short input such as the 32-byte key in key_id is only buffered here; its
// one compression happens in sha512_final.
void sha512_update(Sha512& s, const uint8_t* data, size_t length) {
  s.total += length;
  while (length) {
    // Taken only with an empty buffer, as buffered bytes precede these in the message.
    if (s.used == 0 && length >= 128) {  // whole blocks straight from the caller's bytes (flash)
      Compress(s.h, data);
      data += 128;
      length -= 128;
      continue;
    }
    s.block[s.used++] = *data++;
    --length;
    if (s.used == 128) {
      Compress(s.h, s.block);
      s.used = 0;
    }
  }
}

void sha512_final(Sha512& s, uint8_t digest[64]) {
  // The length field counts message bits, so it is taken from s.total, which the padding below
  // does not change.
  const uint64_t bits = s.total << 3;
  s.block[s.used++] = 0x80;
  // SHA-512 keeps 16 bytes for the length, so the 0x80 must end by byte 112: a 111-byte message
  // still fits in one block, a 112-byte one takes another.
  if (s.used > 112) {
    while (s.used < 128) s.block[s.used++] = 0;
    Compress(s.h, s.block);
    s.used = 0;
  }
  while (s.used < 120) s.block[s.used++] = 0;
  // The zero fill went on to 120, so bytes 112 to 119, the length's upper half, are zero and only
  // the lower half is stored. For a 32-byte message the count is 256: byte 126 is 1 and byte 127
  // is 0.
  StoreBe64(s.block + 120, bits);
  Compress(s.h, s.block);
  for (int i = 0; i < 8; ++i) StoreBe64(digest + 8 * i, s.h[i]);
}

// Holds its state, block buffer included, on the stack; where stack is short, use the three calls
// with a state kept elsewhere, as key_id does.
void sha512(const uint8_t* data, size_t length, uint8_t digest[64]) {
  Sha512 s;
  sha512_init(s);
  sha512_update(s, data, length);
  sha512_final(s, digest);
}

}  // namespace xmc_crypto
