// Ed25519 signature verification (RFC 8032, section 5.1.7) for the Cortex-M0, freestanding: no
// heap, no exceptions, no library calls. It handles no secret, so it runs in variable time.
//
// What it refuses, before any curve arithmetic where it can:
//  - S not below the group order L (so S + L is refused, not taken as S);
//  - a public key A whose y is not below p, that is not on the curve, or that encodes x = 0 with
//    the sign bit set (the encodings RFC 8032's decoding refuses);
//  - a small-order A or R (one of the 8 points of order dividing 8): RFC 8032 would let such a
//    key "sign" any message with S = 0; we refuse them outright;
//  - an R whose y is not below p.
// It then checks [S]B = R + [k]A without the cofactor, as R == encode([S]B - [k]A) byte for byte
// (k = SHA-512(R || A || M) mod L). An R that is not a canonical encoding of a point on the
// curve can never equal that encoding, so R needs no decoding of its own.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "xmc_crypto/sha256.h"
#include "xmc_crypto/sha512.h"

namespace xmc_crypto {

enum class Ed25519Result : uint8_t {
  Ok = 0,
  SNotBelowL,        // S >= L
  KeyNotCanonical,   // A's y >= p, or x = 0 with the sign bit set
  KeyNotOnCurve,     // A's y gives no x
  KeySmallOrder,     // A is one of the 8 small-order points
  RNotCanonical,     // R's y >= p
  RSmallOrder,       // R is one of the 8 small-order points
  Mismatch,          // the equation does not hold
};

const char* ed25519_result_name(Ed25519Result r);

// The verifier's working memory (about 2.7 KB), given by the caller so that the stack stays small
// (about 0.8 KB on the M0). Its contents mean nothing between calls. On the M0 every entry that
// computes first copies the field kernels to their SRAM (XMC_CRYPTO_CODE_ADDR, memory_map.h),
// which the caller leaves to it.
struct Fe {
  uint32_t v[8];  // little-endian 32-bit limbs of a value below 2^256, taken mod p = 2^255 - 19
};
struct CachedPoint {
  Fe yPlusX, yMinusX, z2, t2d;  // Y+X, Y-X, 2Z, 2dT of an extended point
};
struct ExtPoint {
  Fe x, y, z, t;  // extended coordinates: x = X/Z, y = Y/Z, xy = T/Z
};
// A public key checked and decoded once (ed25519_key_prepare): a board can keep it with the key,
// and each verify then skips the decoding's square root (about 8 % of a verify on the M0).
struct Ed25519Key {
  uint8_t bytes[32];  // the encoding, as hashed into the challenge
  Fe x, y;            // the point, canonical
};

struct Ed25519Work {
  ExtPoint key, sum, scratch;  // -A, the running sum, a temporary
  CachedPoint a[8];            // -A, -3A, ..., -15A
  Ed25519Key prepared;         // ed25519_verify's own preparation of the key
  int8_t kDigits[256];
  int8_t sDigits[256];
  uint8_t digest[64], k[32];
  Sha512 sha;
  Sha256 imageSha;  // image_check's digest of the image
};

Ed25519Result ed25519_verify(const uint8_t signature[64], const uint8_t* message, size_t length,
                             const uint8_t publicKey[32], Ed25519Work& work);

// The key's checks and decoding (KeyNotCanonical, KeySmallOrder, KeyNotOnCurve, or Ok with `key`
// filled), and a verify with a key so prepared: together, the same verdict as ed25519_verify.
Ed25519Result ed25519_key_prepare(const uint8_t publicKey[32], Ed25519Key& key);
Ed25519Result ed25519_verify_key(const uint8_t signature[64], const uint8_t* message, size_t length,
                                 const Ed25519Key& key, Ed25519Work& work);

// For the tests: one field operation as this build computes it (the M0's assembly or the host's
// C), op 0 a * b, 1 a^2, 2 a + b, 3 a - b; r reduced below p.
void field_op(int op, const Fe& a, const Fe& b, Fe& r);

// Whether 32 bytes are the encoding of one of the 8 small-order points.
bool is_small_order_encoding(const uint8_t point[32]);

}  // namespace xmc_crypto
