// Ed25519 verification. Field elements are eight 32-bit limbs holding any value below 2^256
// congruent to the element mod p (2^256 = 38 mod p folds carries back in); only encodings and
// comparisons reduce fully. The M0 has a 32x32->32 multiply only: products are taken from 16-bit
// halves (Mul, Sq), never through libgcc's __aeabi_lmul.
#include "xmc_crypto/ed25519.h"

#if defined(__ARM_ARCH_6M__)
// The M0's field kernels in Thumb-1 assembly (mul128_m0.S, written by gen_mul128_m0.py); the host
// builds the same steps in C below. They run from their copy in SRAM (xmc_kernels_install, at
// every entry that computes): long calls, SRAM lies beyond a branch's reach from flash.
#define XMC_KERNEL extern "C" __attribute__((long_call))
XMC_KERNEL void xmc_mul128_ram(uint32_t out[8], const uint16_t* x, const uint16_t* y);
XMC_KERNEL void xmc_sq128_ram(uint32_t out[8], const uint16_t* x);
// And the glue around them: t[4..15] += m; r = t mod 2^256 - 38 (Reduce below).
XMC_KERNEL void xmc_add_middle_ram(uint32_t t[16], const uint32_t m[8]);
XMC_KERNEL void xmc_reduce_ram(uint32_t r[8], const uint32_t t[16]);
XMC_KERNEL void xmc_fe_add_ram(uint32_t r[8], const uint32_t a[8], const uint32_t b[8]);
extern "C" void xmc_fe_sub(uint32_t r[8], const uint32_t a[8], const uint32_t b[8]);  // in flash
extern "C" void xmc_kernels_install();
#define XMC_INSTALL_KERNELS() xmc_kernels_install()
#else
#define XMC_INSTALL_KERNELS() ((void)0)
#endif

namespace xmc_crypto {
namespace {

constexpr Fe kD2 = {{0x26b2f159u, 0xebd69b94u, 0x8283b156u, 0x00e0149au, 0xeef3d130u, 0x198e80f2u, 0x56dffce7u,
                     0x2406d9dcu}};
constexpr Fe kD = {{0x135978a3u, 0x75eb4dcau, 0x4141d8abu, 0x00700a4du, 0x7779e898u, 0x8cc74079u, 0x2b6ffe73u,
                    0x52036ceeu}};
constexpr Fe kSqrtM1 = {{0x4a0ea0b0u, 0xc4ee1b27u, 0xad2fe478u, 0x2f431806u, 0x3dfbd7a7u, 0x2b4d0099u, 0x4fc1df0bu,
                         0x2b832480u}};
// B, 3B, ..., 15B as (y + x, y - x, 2dxy), affine: the base point's window table, in flash.
struct AffinePoint {
  Fe yPlusX, yMinusX, t2d;
};
const AffinePoint kBaseOdd[8] = {
    {{{0xf58c3b85u, 0x2fbc93c6u, 0xfb8c0e19u, 0xcf932dc6u, 0x643d42c2u, 0x270b4898u, 0x33d4ba65u, 0x07cf9d3au}},
     {{0xd740913eu, 0x9d103905u, 0xd140beb3u, 0xfd399f05u, 0x688f8a09u, 0xa5c18434u, 0x98f81267u, 0x44fd2f92u}},
     {{0x877aaa68u, 0xabc91205u, 0xccaac49eu, 0x26d9e823u, 0xdd43598cu, 0x5a1b7dcbu, 0x9f0c65a8u, 0x6f117b68u}}},
    {{{0x4cee9730u, 0xaf25b0a8u, 0xe8864b8au, 0x025a8430u, 0x9f016732u, 0xc11b5002u, 0x9a80f8f4u, 0x7a164e1bu}},
     {{0xa4fcd265u, 0x56611fe8u, 0xe5c1ba7du, 0x3bd353fdu, 0x214bd6bdu, 0x8131f31au, 0x555bda62u, 0x2ab91587u}},
     {{0x0dd0d889u, 0x14ae933fu, 0x1c35da62u, 0x58942322u, 0x8cf2db4cu, 0xd170e545u, 0x12b9b4c6u, 0x5a2826afu}}},
    {{{0x08a5bb33u, 0xa212bc44u, 0xc75eed02u, 0x8d5048c3u, 0x5abfec44u, 0xdd1beb0cu, 0x46e206ebu, 0x2945ccf1u}},
     {{0xa447d6bau, 0x7f9182c3u, 0x4b2729b7u, 0xd50014d1u, 0xb864a087u, 0xe33cf11cu, 0xeb1b55f3u, 0x154a7e73u}},
     {{0x812a8285u, 0xbcbbdbf1u, 0xd0bdd1fcu, 0x270e0807u, 0x1bbda72du, 0xb41b670bu, 0x6b3bb69au, 0x43aabe69u}}},
    {{{0x944ea3bfu, 0x6b1a5cd0u, 0xb39dc0d2u, 0x7470353au, 0x28542e49u, 0x71b25282u, 0x283c927eu, 0x461bea69u}},
     {{0xaa3221b1u, 0xba6f2c9au, 0x3bba23a7u, 0x6ca02153u, 0x92192c3au, 0x9dea764fu, 0x2e5317e0u, 0x1d6edd5du}},
     {{0x01b8b3a2u, 0xf1836dc8u, 0x053ea49au, 0xb3035f47u, 0x5877adf3u, 0x529c41bau, 0x6a0f90a7u, 0x7a9fbb1cu}}},
    {{{0xa6a8632fu, 0x9b2e678au, 0x51bc46c5u, 0xa6509e6fu, 0xc686f5b5u, 0xceb233c9u, 0x8add7f59u, 0x34b9ed33u}},
     {{0x039d8064u, 0xf36e217eu, 0xf520419bu, 0x98a081b6u, 0xe75eb044u, 0x96cbc608u, 0xfadc9c8fu, 0x49c05a51u}},
     {{0x9045af1bu, 0x06b4e8bfu, 0xa719d22fu, 0xe2ff83e8u, 0x93d4cf16u, 0xaaf6fc29u, 0x1b008b06u, 0x73c17202u}}},
    {{{0x8a802adeu, 0x2fbf0084u, 0x02302e27u, 0xe5d9fecfu, 0x17703406u, 0x113e8471u, 0x546d8fafu, 0x4275aae2u}},
     {{0x49864348u, 0x315f5b02u, 0x77088381u, 0x3ed6b369u, 0x6a8deb95u, 0xa3a07555u, 0x29d5c77fu, 0x18ab5980u}},
     {{0xfd6089e9u, 0xd82b2cc5u, 0x3282e4a4u, 0x031eb4a1u, 0xb51a8622u, 0x44311199u, 0xb53df948u, 0x3dc65522u}}},
    {{{0xa2007f6du, 0xbf70c222u, 0xb5bcdedbu, 0xbf84b39au, 0xfb07ba07u, 0x537a0e12u, 0xc346f241u, 0x234fd7eeu}},
     {{0x327fbf93u, 0x506f013bu, 0x9b776f6bu, 0xaefcebc9u, 0xaaad5968u, 0x9d12b232u, 0x176024a7u, 0x0267882du}},
     {{0x732ea378u, 0x5360a119u, 0xdf8dd471u, 0x2437e6b1u, 0x91a7e533u, 0xa2ef37f8u, 0xaa097863u, 0x497ba6fdu}}},
    {{{0x13cfeaa0u, 0x24cecc03u, 0x189c246du, 0x8648c28du, 0xc1f2d4d0u, 0x2dbdbdfau, 0xf12de72bu, 0x61e22917u}},
     {{0x468ccf0bu, 0x040bcd86u, 0x2a9910d6u, 0xd3829ba4u, 0x07b25192u, 0x75083008u, 0x18d05ebfu, 0x43b5cd42u}},
     {{0x9bd0b516u, 0x5d9a762fu, 0x373fdeeeu, 0xeb38af4eu, 0x93d64270u, 0x032e5a7du, 0x0ae4d842u, 0x511d6121u}}},
};

// The group order L = 2^252 + 27742317777372353535851937790883648493.
constexpr uint32_t kL[8] = {0x5cf5d3edu, 0x5812631au, 0xa2f79cd6u, 0x14def9deu, 0, 0, 0, 0x10000000u};

// The canonical encodings of the 8 points of order 1, 2, 4 and 8; as bytes, since that is how R
// arrives and A is checked after it is known to be canonical.
const uint8_t kSmallOrder[8][32] = {
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
};

// --- field arithmetic mod p = 2^255 - 19 -------------------------------------------------------

void Copy(Fe& r, const Fe& a) {
  for (int i = 0; i < 8; ++i) r.v[i] = a.v[i];
}

void Set(Fe& r, uint32_t small) {
  r.v[0] = small;
  for (int i = 1; i < 8; ++i) r.v[i] = 0;
}

// r += 38 * carry until nothing carries out of 2^256.
[[maybe_unused]] void Fold(Fe& r, uint32_t carry) {
  while (carry) {
    uint64_t c = carry * 38u;  // carry is small: a 32-bit product (no __aeabi_lmul)
    for (int i = 0; i < 8; ++i) {
      c += r.v[i];
      r.v[i] = static_cast<uint32_t>(c);
      c >>= 32;
    }
    carry = static_cast<uint32_t>(c);
  }
}

void Add(Fe& r, const Fe& a, const Fe& b) {
#if defined(__ARM_ARCH_6M__)
  xmc_fe_add_ram(r.v, a.v, b.v);
#else
  uint64_t c = 0;
  for (int i = 0; i < 8; ++i) {
    c += static_cast<uint64_t>(a.v[i]) + b.v[i];
    r.v[i] = static_cast<uint32_t>(c);
    c >>= 32;
  }
  Fold(r, static_cast<uint32_t>(c));
#endif
}

void Sub(Fe& r, const Fe& a, const Fe& b) {
#if defined(__ARM_ARCH_6M__)
  xmc_fe_sub(r.v, a.v, b.v);
#else
  uint32_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t d = static_cast<uint64_t>(a.v[i]) - b.v[i] - borrow;
    r.v[i] = static_cast<uint32_t>(d);
    borrow = static_cast<uint32_t>(d >> 32) & 1u;
  }
  // A borrow left r = a - b + 2^256 = a - b + 38 (mod p): take 38 off, as often as it borrows.
  while (borrow) {
    uint32_t take = 38;
    borrow = 0;
    for (int i = 0; i < 8; ++i) {
      const uint64_t d = static_cast<uint64_t>(r.v[i]) - take - borrow;
      r.v[i] = static_cast<uint32_t>(d);
      borrow = static_cast<uint32_t>(d >> 32) & 1u;
      take = 0;
    }
  }
#endif
}

// t (512 bits) mod p into 8 limbs: the high half times 38 added to the low half.
void Reduce(Fe& r, const uint32_t t[16]) {
#if defined(__ARM_ARCH_6M__)
  xmc_reduce_ram(r.v, t);
#else
  uint64_t c = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t h = t[8 + i];  // h * 38 from its halves: no 64-bit multiply
    c += static_cast<uint64_t>(t[i]) + (h & 0xFFFFu) * 38u + (static_cast<uint64_t>((h >> 16) * 38u) << 16);
    r.v[i] = static_cast<uint32_t>(c);
    c >>= 32;
  }
  Fold(r, static_cast<uint32_t>(c));
#endif
}

// The M0 multiplies 32x32->32 only, so products are scanned in 16-bit halves: every partial
// product fits 32 bits and a column of them sums into a 64-bit accumulator (adds/adcs), with no
// carry tests. One fully unrolled 128 x 128-bit kernel (64 products, about 1 KB of code) makes
// the four quarters of a 256-bit product; unrolling the whole 256-bit product would be faster
// still but needs 4 KB.
[[maybe_unused]] inline void Halves(uint16_t h[16], const Fe& a) {
  for (int i = 0; i < 8; ++i) {
    h[2 * i] = static_cast<uint16_t>(a.v[i]);
    h[2 * i + 1] = static_cast<uint16_t>(a.v[i] >> 16);
  }
}

// out (8 words) = x * y, x and y 8 halves each. The M0 build uses the same scan written out in
// assembly (mul128_m0.S, from gen_mul128_m0.py): 5 instructions per product where the compiler
// needs about 10, and a square kernel that takes each cross product once. The assembly reads the
// halves straight from the limbs (little-endian); C++ code never reads limbs as halves.
#if defined(__ARM_ARCH_6M__)
#define XMC_HALVES(name, fe) const uint16_t* name = reinterpret_cast<const uint16_t*>((fe).v)
#define XMC_MUL128 xmc_mul128_ram
#define XMC_SQ128 xmc_sq128_ram
#else
#define XMC_HALVES(name, fe) \
  uint16_t name[16];         \
  Halves(name, fe)
#define XMC_MUL128 Mul128
#define XMC_SQ128(out, x) Mul128(out, x, x)
__attribute__((noinline)) void Mul128(uint32_t out[8], const uint16_t* x, const uint16_t* y) {
  uint64_t acc = 0;
#pragma GCC unroll 15
  for (int c = 0; c < 15; ++c) {
    const int lo = c < 8 ? 0 : c - 7, hi = c < 8 ? c : 7;
#pragma GCC unroll 8
    for (int i = lo; i <= hi; ++i) acc += static_cast<uint32_t>(x[i]) * static_cast<uint32_t>(y[c - i]);
    const uint32_t bits = static_cast<uint32_t>(acc) & 0xFFFFu;
    if (c & 1) out[c >> 1] |= bits << 16;
    else out[c >> 1] = bits;
    acc >>= 16;
  }
  out[7] |= static_cast<uint32_t>(acc) << 16;
}
#endif

// t[4..15] += p (8 words) << 128, doubled when `twice`; t has room, the whole product < 2^512.
void AddMiddle(uint32_t t[16], const uint32_t p[8], bool twice) {
#if defined(__ARM_ARCH_6M__)
  xmc_add_middle_ram(t, p);
  if (twice) xmc_add_middle_ram(t, p);
#else
  uint64_t c = 0;
  for (int i = 0; i < 8; ++i) {
    c += static_cast<uint64_t>(t[4 + i]) + p[i];
    if (twice) c += p[i];
    t[4 + i] = static_cast<uint32_t>(c);
    c >>= 32;
  }
  for (int i = 12; i < 16 && c; ++i) {
    c += t[i];
    t[i] = static_cast<uint32_t>(c);
    c >>= 32;
  }
#endif
}

void Mul(Fe& r, const Fe& a, const Fe& b) {
  XMC_HALVES(x, a);
  XMC_HALVES(y, b);
  uint32_t t[16], m[8];
  XMC_MUL128(t, x, y);
  XMC_MUL128(t + 8, x + 8, y + 8);
  XMC_MUL128(m, x, y + 8);
  AddMiddle(t, m, false);
  XMC_MUL128(m, x + 8, y);
  AddMiddle(t, m, false);
  Reduce(r, t);
}

// Squaring: the cross quarter once, doubled.
void Sq(Fe& r, const Fe& a) {
  XMC_HALVES(x, a);
  uint32_t t[16], m[8];
  XMC_SQ128(t, x);
  XMC_SQ128(t + 8, x + 8);
  XMC_MUL128(m, x, x + 8);
  AddMiddle(t, m, true);
  Reduce(r, t);
}

void SqN(Fe& r, const Fe& a, int n) {
  Sq(r, a);
  while (--n > 0) Sq(r, r);
}

// The value below p: at most two subtractions of p, since every limb set is below 2^256 < 3p.
void Canonical(Fe& r) {
  for (int round = 0; round < 2; ++round) {
    // r >= p  <=>  r + 19 >= 2^255
    uint64_t c = 19;
    uint32_t t[8];
    for (int i = 0; i < 8; ++i) {
      c += r.v[i];
      t[i] = static_cast<uint32_t>(c);
      c >>= 32;
    }
    if (c == 0 && (t[7] >> 31) == 0) return;
    // r - p = r + 19 - 2^255
    t[7] &= 0x7FFFFFFFu;
    if (c) t[7] |= 0x80000000u;  // r + 19 had carried past 2^256: r - p = t + 2^256 - 2^255
    for (int i = 0; i < 8; ++i) r.v[i] = t[i];
  }
}

bool IsZero(const Fe& a) {
  Fe t;
  Copy(t, a);
  Canonical(t);
  uint32_t any = 0;
  for (int i = 0; i < 8; ++i) any |= t.v[i];
  return any == 0;
}

bool Equal(const Fe& a, const Fe& b) {
  Fe d;
  Sub(d, a, b);
  return IsZero(d);
}

void Neg(Fe& r, const Fe& a) {
  Fe zero;
  Set(zero, 0);
  Sub(r, zero, a);
}

// a^(2^250 - 1) and a^11, the shared start of the inversion and the square-root exponent.
void Pow2250m1(Fe& out, Fe& a11, const Fe& a) {
  Fe t0, t1, t2;
  Sq(t0, a);               // 2
  SqN(t1, t0, 2);          // 8
  Mul(t1, a, t1);          // 9
  Mul(a11, t0, t1);        // 11
  Sq(t2, a11);             // 22
  Mul(t1, t1, t2);         // 2^5 - 1
  SqN(t2, t1, 5);
  Mul(t1, t2, t1);         // 2^10 - 1
  SqN(t2, t1, 10);
  Mul(t2, t2, t1);         // 2^20 - 1
  SqN(t0, t2, 20);
  Mul(t2, t0, t2);         // 2^40 - 1
  SqN(t2, t2, 10);
  Mul(t1, t2, t1);         // 2^50 - 1
  SqN(t2, t1, 50);
  Mul(t2, t2, t1);         // 2^100 - 1
  SqN(t0, t2, 100);
  Mul(t2, t0, t2);         // 2^200 - 1
  SqN(t2, t2, 50);
  Mul(out, t2, t1);        // 2^250 - 1
}

void Invert(Fe& r, const Fe& a) {
  Fe t, a11;
  Pow2250m1(t, a11, a);
  SqN(t, t, 5);            // 2^255 - 32
  Mul(r, t, a11);          // 2^255 - 21 = p - 2
}

void Pow22523(Fe& r, const Fe& a) {
  Fe t, a11;
  Pow2250m1(t, a11, a);
  SqN(t, t, 2);            // 2^252 - 4
  Mul(r, t, a);            // 2^252 - 3 = (p - 5) / 8
}

void FromBytes(Fe& r, const uint8_t s[32]) {
  for (int i = 0; i < 8; ++i)
    r.v[i] = uint32_t{s[4 * i]} | uint32_t{s[4 * i + 1]} << 8 | uint32_t{s[4 * i + 2]} << 16 |
             uint32_t{s[4 * i + 3]} << 24;
}

void ToBytes(uint8_t s[32], const Fe& a) {
  Fe t;
  Copy(t, a);
  Canonical(t);
  for (int i = 0; i < 32; ++i) s[i] = static_cast<uint8_t>(t.v[i / 4] >> (8 * (i % 4)));
}

// The 255-bit y of an encoding is at least p.
bool YNotCanonical(const uint8_t s[32]) {
  if ((s[31] & 0x7F) != 0x7F) return false;
  for (int i = 30; i > 0; --i)
    if (s[i] != 0xFF) return false;
  return s[0] >= 0xED;
}

// --- points: extended coordinates (X:Y:Z:T), x = X/Z, y = Y/Z, xy = T/Z, on -x^2 + y^2 = 1 + dx^2y^2

using Point = ExtPoint;

void Identity(Point& p) {
  Set(p.x, 0);
  Set(p.y, 1);
  Set(p.z, 1);
  Set(p.t, 0);
}

void ToCached(CachedPoint& c, const Point& p) {
  Add(c.yPlusX, p.y, p.x);
  Sub(c.yMinusX, p.y, p.x);
  Add(c.z2, p.z, p.z);
  Mul(c.t2d, p.t, kD2);
}

// r = 2p (r may be p); T only when the next step is an addition. Temporaries reused: the M0's
// stack is 1 KB.
void Double(Point& r, const Point& p, bool wantT) {
  Fe a, b, c, e, h;
  Sq(a, p.x);
  Sq(b, p.y);
  Sq(c, p.z);
  Add(c, c, c);
  Add(h, a, b);         // A + B
  Add(e, p.x, p.y);
  Sq(e, e);
  Sub(e, h, e);         // -(2XY)
  Sub(b, a, b);         // G' = A - B
  Add(c, c, b);         // F' = 2Z^2 + A - B
  // With the signs of E, G and F all flipped against the a = -1 formula, the products below are
  // the same.
  Mul(r.x, e, c);
  Mul(r.y, b, h);
  Mul(r.z, c, b);
  if (wantT) Mul(r.t, e, h);
}

// r = p + q (negate: p - q), r may be p.
void AddCached(Point& r, const Point& p, const CachedPoint& q, bool negate, bool wantT) {
  Fe a, b, c, d, e, h;
  Sub(a, p.y, p.x);
  Add(b, p.y, p.x);
  Mul(a, a, negate ? q.yPlusX : q.yMinusX);
  Mul(b, b, negate ? q.yMinusX : q.yPlusX);
  Mul(c, p.t, q.t2d);
  Mul(d, p.z, q.z2);
  Sub(e, b, a);
  Add(h, b, a);
  // a = F, b = G from here on
  if (negate) {
    Add(a, d, c);
    Sub(b, d, c);
  } else {
    Sub(a, d, c);
    Add(b, d, c);
  }
  Mul(r.x, e, a);
  Mul(r.y, b, h);
  Mul(r.z, a, b);
  if (wantT) Mul(r.t, e, h);
}

// r = p + q (negate: p - q) for an affine q (Z = 1): one product fewer than AddCached.
void AddAffine(Point& r, const Point& p, const AffinePoint& q, bool negate, bool wantT) {
  Fe a, b, c, d, e, h;
  Sub(a, p.y, p.x);
  Add(b, p.y, p.x);
  Mul(a, a, negate ? q.yPlusX : q.yMinusX);
  Mul(b, b, negate ? q.yMinusX : q.yPlusX);
  Mul(c, p.t, q.t2d);
  Add(d, p.z, p.z);
  Sub(e, b, a);
  Add(h, b, a);
  if (negate) {
    Add(a, d, c);
    Sub(b, d, c);
  } else {
    Sub(a, d, c);
    Add(b, d, c);
  }
  Mul(r.x, e, a);
  Mul(r.y, b, h);
  Mul(r.z, a, b);
  if (wantT) Mul(r.t, e, h);
}

// RFC 8032, 5.1.3, for a y already known to be below p.
bool Decode(Point& p, const uint8_t s[32]) {
  FromBytes(p.y, s);
  p.y.v[7] &= 0x7FFFFFFFu;
  const unsigned sign = s[31] >> 7;
  Fe u, v, v3, vxx, t;
  Set(p.z, 1);
  Sq(u, p.y);
  Mul(v, u, kD);
  Sub(u, u, p.z);       // y^2 - 1
  Add(v, v, p.z);       // dy^2 + 1
  Sq(v3, v);
  Mul(v3, v3, v);       // v^3
  Sq(p.x, v3);
  Mul(p.x, p.x, v);
  Mul(p.x, p.x, u);     // u v^7
  Pow22523(p.x, p.x);
  Mul(p.x, p.x, v3);
  Mul(p.x, p.x, u);     // u v^3 (u v^7)^((p-5)/8)
  Sq(vxx, p.x);
  Mul(vxx, vxx, v);
  if (!Equal(vxx, u)) {
    Neg(t, u);
    if (!Equal(vxx, t)) return false;
    Mul(p.x, p.x, kSqrtM1);
  }
  Canonical(p.x);
  if ((p.x.v[0] & 1u) != sign) Neg(p.x, p.x);
  Mul(p.t, p.x, p.y);
  return true;
}

// --- scalars ------------------------------------------------------------------------------------

// a < L, for a 256-bit little-endian a.
bool BelowL(const uint8_t s[32]) {
  for (int i = 7; i >= 0; --i) {
    const uint32_t w = uint32_t{s[4 * i]} | uint32_t{s[4 * i + 1]} << 8 | uint32_t{s[4 * i + 2]} << 16 |
                       uint32_t{s[4 * i + 3]} << 24;
    if (w != kL[i]) return w < kL[i];
  }
  return false;
}

// A 512-bit little-endian value mod L, bit by bit from the top (about 30k cycles on the M0, next
// to millions for the curve: not worth a Barrett reduction's code).
void ReduceModL(uint8_t out[32], const uint8_t in[64]) {
  uint32_t r[8];
  for (int i = 0; i < 8; ++i) r[i] = 0;
  for (int bit = 511; bit >= 0; --bit) {
    uint32_t carry = (in[bit / 8] >> (bit % 8)) & 1u;
    for (int i = 0; i < 8; ++i) {
      const uint32_t w = r[i];
      r[i] = (w << 1) | carry;
      carry = w >> 31;
    }
    // r < 2L < 2^254: no bit is lost; take L off if r >= L.
    bool geq = true;
    for (int i = 7; i >= 0; --i) {
      if (r[i] != kL[i]) {
        geq = r[i] > kL[i];
        break;
      }
    }
    if (geq) {
      uint32_t borrow = 0;
      for (int i = 0; i < 8; ++i) {
        const uint64_t d = static_cast<uint64_t>(r[i]) - kL[i] - borrow;
        r[i] = static_cast<uint32_t>(d);
        borrow = static_cast<uint32_t>(d >> 32) & 1u;
      }
    }
  }
  for (int i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(r[i / 4] >> (8 * (i % 4)));
}

// Signed odd digits in [-15, 15] with at least 4 zeros after each nonzero one: a sliding window
// of width 5 over a scalar below 2^253.
void Slide(int8_t r[256], const uint8_t a[32]) {
  for (int i = 0; i < 256; ++i) r[i] = static_cast<int8_t>(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      const int up = r[i + b] * (1 << b);
      if (r[i] + up <= 15) {
        r[i] = static_cast<int8_t>(r[i] + up);
        r[i + b] = 0;
      } else if (r[i] - up >= -15) {
        r[i] = static_cast<int8_t>(r[i] - up);
        for (int k = i + b; k < 256; ++k) {
          if (!r[k]) {
            r[k] = 1;
            break;
          }
          r[k] = 0;
        }
      } else {
        break;
      }
    }
  }
}

// P, 3P, ..., 15P in cached form (twice and acc: scratch, kept off the M0's small stack).
void OddMultiples(CachedPoint table[8], const Point& p, Point& twice, Point& acc) {
  Double(twice, p, true);
  ToCached(table[0], p);
  for (int i = 1; i < 8; ++i) {
    AddCached(acc, twice, table[i - 1], false, true);
    ToCached(table[i], acc);
  }
}

bool BytesEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace

void field_op(int op, const Fe& a, const Fe& b, Fe& r) {
  XMC_INSTALL_KERNELS();
  switch (op) {
    case 0: Mul(r, a, b); break;
    case 1: Sq(r, a); break;
    case 2: Add(r, a, b); break;
    default: Sub(r, a, b); break;
  }
  Canonical(r);
}

bool is_small_order_encoding(const uint8_t point[32]) {
  for (const auto& e : kSmallOrder)
    if (BytesEqual(point, e, 32)) return true;
  return false;
}

const char* ed25519_result_name(Ed25519Result r) {
  switch (r) {
    case Ed25519Result::Ok: return "good signature";
    case Ed25519Result::SNotBelowL: return "S is not below the group order";
    case Ed25519Result::KeyNotCanonical: return "public key is not a canonical encoding";
    case Ed25519Result::KeyNotOnCurve: return "public key is not a point on the curve";
    case Ed25519Result::KeySmallOrder: return "public key is a small-order point";
    case Ed25519Result::RNotCanonical: return "R is not a canonical encoding";
    case Ed25519Result::RSmallOrder: return "R is a small-order point";
    case Ed25519Result::Mismatch: return "signature does not match";
  }
  return "unknown result";
}

Ed25519Result ed25519_key_prepare(const uint8_t publicKey[32], Ed25519Key& key) {
  XMC_INSTALL_KERNELS();
  if (YNotCanonical(publicKey)) return Ed25519Result::KeyNotCanonical;
  if (is_small_order_encoding(publicKey)) return Ed25519Result::KeySmallOrder;
  Point a;
  if (!Decode(a, publicKey)) return Ed25519Result::KeyNotOnCurve;
  if (IsZero(a.x) && (publicKey[31] & 0x80)) return Ed25519Result::KeyNotCanonical;  // "-0"
  for (int i = 0; i < 32; ++i) key.bytes[i] = publicKey[i];
  Copy(key.x, a.x);  // canonical from Decode
  Copy(key.y, a.y);
  return Ed25519Result::Ok;
}

Ed25519Result ed25519_verify(const uint8_t signature[64], const uint8_t* message, size_t length,
                             const uint8_t publicKey[32], Ed25519Work& w) {
  if (!BelowL(signature + 32)) return Ed25519Result::SNotBelowL;
  const Ed25519Result key = ed25519_key_prepare(publicKey, w.prepared);
  if (key != Ed25519Result::Ok) return key;
  return ed25519_verify_key(signature, message, length, w.prepared, w);
}

Ed25519Result ed25519_verify_key(const uint8_t signature[64], const uint8_t* message, size_t length,
                                 const Ed25519Key& key, Ed25519Work& w) {
  XMC_INSTALL_KERNELS();
  const uint8_t* rBytes = signature;
  const uint8_t* sBytes = signature + 32;
  if (!BelowL(sBytes)) return Ed25519Result::SNotBelowL;
  if (YNotCanonical(rBytes)) return Ed25519Result::RNotCanonical;
  if (is_small_order_encoding(rBytes)) return Ed25519Result::RSmallOrder;

  uint8_t* digest = w.digest;
  uint8_t* k = w.k;
  sha512_init(w.sha);
  sha512_update(w.sha, rBytes, 32);
  sha512_update(w.sha, key.bytes, 32);
  sha512_update(w.sha, message, length);
  sha512_final(w.sha, digest);
  ReduceModL(k, digest);

  // [S]B + [k](-A)
  Point& a = w.key;
  Neg(a.x, key.x);
  Copy(a.y, key.y);
  Set(a.z, 1);
  Mul(a.t, a.x, a.y);
  OddMultiples(w.a, a, w.sum, w.scratch);
  Slide(w.kDigits, k);
  Slide(w.sDigits, sBytes);

  int i = 255;
  while (i >= 0 && !w.kDigits[i] && !w.sDigits[i]) --i;
  Point& r = w.sum;
  Identity(r);
  for (; i >= 0; --i) {
    const int ka = w.kDigits[i], sb = w.sDigits[i];
    Double(r, r, ka || sb);
    if (ka) AddCached(r, r, w.a[(ka < 0 ? -ka : ka) / 2], ka < 0, sb != 0);
    if (sb) AddAffine(r, r, kBaseOdd[(sb < 0 ? -sb : sb) / 2], sb < 0, false);
  }

  Fe& zi = w.key.z;  // -A is no longer needed
  Fe& x = w.key.x;
  Fe& y = w.key.y;
  Invert(zi, r.z);
  Mul(x, r.x, zi);
  Mul(y, r.y, zi);
  uint8_t* check = w.digest;
  ToBytes(check, y);
  Canonical(x);
  check[31] = static_cast<uint8_t>(check[31] | ((x.v[0] & 1u) << 7));
  return BytesEqual(check, rBytes, 32) ? Ed25519Result::Ok : Ed25519Result::Mismatch;
}

}  // namespace xmc_crypto
