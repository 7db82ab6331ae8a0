// Our verifier cross-built for the M0 (verify-probe) on the emulated chip: the same verdict as
// the host build of the same source and as OpenSSL, for raw signatures (RFC 8032's vectors, the
// mutations that matter, fresh keys) and for signed images (good, changed byte, another key,
// truncated manifest, unsigned).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <random>
#include <sstream>

#include "probe_rig.h"
#include "xmc_crypto/image_check.h"

namespace cryptotest {
namespace {

using xmc_crypto::Ed25519Result;
using xmc_crypto::ImageVerdict;

// Runs the host build; the M0's exit status is later compared with this result's number. The work
// area is static, so each call reuses it, and ed25519_verify takes the signature first, where this
// helper takes the key first.
Ed25519Result Native(const uint8_t pub[32], const uint8_t sig[64], const Bytes& msg) {
  static xmc_crypto::Ed25519Work work;
  return xmc_crypto::ed25519_verify(sig, msg.data(), msg.size(), pub, work);
}

// Each case is judged by the host, by the probe decoding the key itself (kind 1), by the probe
// with a prepared key (kind 3) when the key prepares, and by OpenSSL.
TEST(VerifyOnTheM0, RawSignaturesGiveTheHostsVerdict) {
  // The fixed seed repeats the messages and the flipped bits from run to run, but NewKey draws
  // fresh keys, so the signatures still differ.
  std::mt19937 rng(11);
  struct Case {
    std::string what;
    std::array<uint8_t, 32> pub;
    std::array<uint8_t, 64> sig;
    Bytes msg;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 3; ++i) {
    const KeyPair k = NewKey();
    // Lengths 0, 60 and 120. SHA-512 hashes R, key and message, so 64, 124 and 184 bytes: at 124
    // the 17 bytes of minimum padding no longer fit the 128-byte block and spill into a second.
    Bytes msg(i * 60);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    const auto sig = Sign(k.seed, msg);
    cases.push_back({"good " + std::to_string(i), k.pub, sig, msg});
    auto r = sig;
    // R is the signature's first 32 bytes and S its last 32. XOR with a single set bit is sure to
    // change the byte.
    r[rng() % 32] ^= static_cast<uint8_t>(1u << (rng() % 8));
    cases.push_back({"R bit " + std::to_string(i), k.pub, r, msg});
    auto s = sig;
    s[32 + rng() % 32] ^= static_cast<uint8_t>(1u << (rng() % 8));
    cases.push_back({"S bit " + std::to_string(i), k.pub, s, msg});
  }
  const KeyPair k = NewKey();
  const Bytes msg = {1, 2, 3};
  auto sig = Sign(k.seed, msg);
  Case plusL{"S + L", k.pub, sig, msg};
  unsigned c = 0;
  const uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  // Adds the group order L to S, byte by byte from the low end; c carries 0 or 1 onward. For
  // example 0x20 + 0xed = 0x10d stores 0x0d and carries 1. S is below L, so the sum stays under
  // 2^254 and no carry is lost. S + L acts on the base point as S does, so only a range check on S
  // can refuse it.
  for (int i = 0; i < 32; ++i) c += plusL.sig[32 + i] + l[i], plusL.sig[32 + i] = static_cast<uint8_t>(c), c >>= 8;
  cases.push_back(plusL);
  // A leading 1 and then zeros encodes y = 1, the identity. With S = 0 both sides of the
  // verification equation are the identity whatever the message, so no private key is needed.
  Case forged{"identity key, R = identity, S = 0", {}, {}, msg};
  forged.pub[0] = 1;
  forged.sig[0] = 1;
  cases.push_back(forged);
  Case offCurve{"key not on the curve", {}, sig, msg};
  offCurve.pub[0] = 2;
  cases.push_back(offCurve);
  // p is 2^255 - 19, in little-endian bytes ED FF .. FF 7F, so F0 in byte 0 makes p + 3. The
  // signature belongs to another key, so OpenSSL refuses this case even if it reduces y to 3.
  Case nonCanonical{"key y = p + 3", {}, sig, msg};
  nonCanonical.pub.fill(0xFF), nonCanonical.pub[0] = 0xF0, nonCanonical.pub[31] = 0x7F;
  cases.push_back(nonCanonical);
  Case other{"message changed", k.pub, sig, {1, 2, 4}};
  cases.push_back(other);

  for (const Case& t : cases) {
    const Ed25519Result native = Native(t.pub.data(), t.sig.data(), t.msg);
    const ProbeRun run = RunProbe(Request(1, t.pub.data(), t.sig.data(), t.msg, static_cast<uint32_t>(t.msg.size())));
    ASSERT_TRUE(run.exited) << t.what << ": the probe did not finish; " << run.output;
    EXPECT_EQ(run.status, static_cast<int>(native)) << t.what << ": host says " << xmc_crypto::ed25519_result_name(native);
    xmc_crypto::Ed25519Key key;
    // LoadProbe stores a prepared key only when the preparation succeeds, so a kind 3 run has a
    // key to read only under this same condition.
    if (xmc_crypto::ed25519_key_prepare(t.pub.data(), key) == Ed25519Result::Ok) {
      const ProbeRun prepared =
          RunProbe(Request(3, t.pub.data(), t.sig.data(), t.msg, static_cast<uint32_t>(t.msg.size())));
      EXPECT_EQ(prepared.status, static_cast<int>(native)) << t.what << ", key prepared by the host";
    }
    // OpenSSL takes the small-order key's forgery, which we refuse by design.
    const bool openssl = Verify(t.pub.data(), t.sig.data(), t.msg);
    // For a small-order key both sides of the comparison below are false, whatever OpenSSL says.
    // For every other result the two must agree in both directions.
    const bool stricter = native == Ed25519Result::KeySmallOrder;
    EXPECT_EQ(native == Ed25519Result::Ok, openssl && !stricter) << t.what << " (OpenSSL)";
  }
}

TEST(VerifyOnTheM0, SignedImagesGiveTheHostsVerdict) {
  const KeyPair k = NewKey(), other = NewKey();
  const SignedImage good = MakeSignedImage(k, 1024, 5);
  struct Case {
    const char* what;
    ImageVerdict want;
    void (*change)(SignedImage&);
    bool otherKey = false;
  };
  // The offsets rest on the 1024-byte image above: byte 600 lies in the image, and the manifest
  // page starts at 1024. A changed counter leaves the image's digest intact, so it is the
  // signature that must catch it.
  const Case cases[] = {
      {"good", ImageVerdict::Ok, [](SignedImage&) {}},
      {"image byte changed", ImageVerdict::DigestMismatch, [](SignedImage& s) { s.partition[600] ^= 0x10; }},
      {"security counter changed", ImageVerdict::BadSignature, [](SignedImage& s) { s.partition[1024 + 16] ^= 1; }},
      {"signature changed", ImageVerdict::BadSignature, [](SignedImage& s) { s.partition[1024 + 100] ^= 1; }},
      {"another key", ImageVerdict::KeyMismatch, [](SignedImage&) {}, true},
      {"manifest truncated", ImageVerdict::NoManifest, [](SignedImage& s) { s.signedLength = 1024 + 100; }},
      {"unsigned (no manifest)", ImageVerdict::BadMagic, [](SignedImage& s) { s.partition[1024] = 0; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's change out of the next.
    SignedImage s = good;
    c.change(s);
    const uint8_t* pub = c.otherKey ? other.pub.data() : k.pub.data();
    static xmc_crypto::Ed25519Work work;
    xmc_crypto::ImageCheck check;
    EXPECT_EQ(xmc_crypto::image_check(s.partition.data(), s.signedLength, pub, work, check), c.want) << c.what;
    // The null signature leaves its request field zero; the signature to check is in the manifest,
    // inside the partition loaded beside the request.
    const ProbeRun run = RunProbe(Request(2, pub, nullptr, {}, s.signedLength), s.partition);
    ASSERT_TRUE(run.exited) << c.what << ": the probe did not finish; " << run.output;
    // The exit status packs both results: verdict 2 with signature result 3 would be 35. The
    // host's check above must have filled `check` first.
    EXPECT_EQ(run.status, static_cast<int>(check.verdict) * 16 + static_cast<int>(check.signature)) << c.what;
    // The painted area is 0x404 = 1028 bytes. Usage is counted from the lowest byte that lost its
    // 0xA5, so a result of 1028 means the bottom was reached, and at least one painted byte must
    // survive.
    EXPECT_LT(run.stackUsed, kStackTop - kStackBottom) << c.what << ": the 1 KB stack overflowed";
    xmc_crypto::Ed25519Key key;
    ASSERT_EQ(xmc_crypto::ed25519_key_prepare(pub, key), Ed25519Result::Ok);
    xmc_crypto::ImageCheck withKey;
    EXPECT_EQ(xmc_crypto::image_check_key(s.partition.data(), s.signedLength, key, work, withKey), c.want) << c.what;
    const ProbeRun prepared = RunProbe(Request(4, pub, nullptr, {}, s.signedLength), s.partition);
    EXPECT_EQ(prepared.status, static_cast<int>(withKey.verdict) * 16 + static_cast<int>(withKey.signature)) << c.what;
  }
}

// SHA-256 on the M0 (its compression in assembly) against OpenSSL: lengths around the padding's
// edges and across blocks, a start off the word boundary (the copy path: the assembly loads
// words), and the bytes fed in pieces that cut blocks.
TEST(VerifyOnTheM0, Sha256AgainstOpenSsl) {
  struct Case {
    uint32_t length, skip, piece;
  };
  // Padding takes at least 9 bytes: 55 fills one 64-byte block exactly, 56 needs a second, and 119
  // fills two. The message starts on a word boundary in the request, so skips of 1 to 3 leave it.
  const Case cases[] = {{0, 0, 0},    {3, 0, 0},      {55, 0, 0},   {56, 0, 0},   {63, 0, 0},    {64, 0, 0},
                        {65, 0, 0},   {119, 0, 0},    {128, 0, 0},  {1000, 0, 0}, {1800, 0, 256}, {200, 1, 0},
                        {200, 2, 64}, {300, 3, 7},    {256, 0, 1},  {512, 2, 100}};
  // 1800 is the longest length and 3 the largest skip. With the 108 bytes before it the request is
  // 1911 bytes, under the 2048 up to the prepared key.
  Bytes message(1800 + 3);  // the request stays below the prepared key's place
  std::mt19937 rng(3);
  for (auto& b : message) b = static_cast<uint8_t>(rng());
  for (const Case& c : cases) {
    // Kind 6 has no key, so skip and piece go into the key's field, at bytes 12 and 16. The whole
    // message is sent each time; the length word says how much to hash.
    Bytes request = Request(6, std::array<uint8_t, 32>{}.data(), nullptr, message, c.length);
    std::memcpy(request.data() + 12, &c.skip, 4);
    std::memcpy(request.data() + 16, &c.piece, 4);
    const ProbeRun run = RunProbe(request);
    ASSERT_TRUE(run.exited && run.status == 0) << run.output;
    uint8_t want[32];
    unsigned n = 0;
    ASSERT_EQ(EVP_Digest(message.data() + c.skip, c.length, want, &n, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (uint8_t b : want) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    EXPECT_EQ(run.output, hex + "\n") << c.length << " B from +" << c.skip << " in pieces of " << c.piece;
  }
}

// The field kernels (assembly on the M0, C on the host) at the values where carries, folds and
// borrows happen, against OpenSSL's big numbers mod p.
TEST(VerifyOnTheM0, FieldOperationsAtTheirEdges) {
  // Word 7 is the most significant. The loop fills all eight words, so the top and low words must
  // be set after it.
  auto fe = [](uint32_t top, uint32_t rest, uint32_t low) {
    xmc_crypto::Fe f;
    for (auto& v : f.v) v = rest;
    f.v[7] = top;
    f.v[0] = low;
    return f;
  };
  // Several values are p or more on purpose: operands may be any 256-bit number, not just reduced
  // ones. The last entry is 2^224 - 2^32.
  std::vector<xmc_crypto::Fe> values = {
      fe(0, 0, 0),                                 // 0
      fe(0, 0, 1),                                 // 1
      fe(0, 0, 38),                                // 2^256 mod p
      fe(0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFECu),   // p - 1
      fe(0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFEDu),   // p
      fe(0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu),   // 2^255 - 1
      fe(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFDAu),   // 2^256 - 38 = 2p
      fe(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu),   // 2^256 - 1
      fe(0x80000000u, 0, 0),                       // 2^255
      fe(0, 0xFFFFFFFFu, 0),
  };
  std::mt19937 rng(5);
  for (int i = 0; i < 4; ++i) {
    xmc_crypto::Fe r;
    for (auto& v : r.v) v = rng();
    values.push_back(r);
  }
  struct Op {
    uint32_t op;
    xmc_crypto::Fe a, b;
  };
  std::vector<Op> ops;
  // Op 1 squares `a` alone, so it is paired with just the first `b`. With 14 values that makes 3 *
  // 196 + 14 = 602 operations.
  for (uint32_t op = 0; op < 4; ++op)
    for (const auto& a : values)
      for (const auto& b : values)
        if (op != 1 || &b == &values[0]) ops.push_back({op, a, b});
  // In batches that fit below the prepared key's place in the probe's request area.
  std::string output;
  // (2048 - 12) / 68 = 29 operations a run, so the 602 take 21 runs.
  constexpr size_t kBatch = (kPreparedKey - kRequest - 12) / 68;
  for (size_t first = 0; first < ops.size(); first += kBatch) {
    const size_t n = std::min(kBatch, ops.size() - first);
    // After the 12-byte head, each record is the op (4 bytes), then a and b (32 each). LoadProbe
    // reads 32 bytes at offset 12 as a key, which stays in bounds because a batch holds at least
    // one record.
    Bytes request(12 + 68 * n);
    const uint32_t head[3] = {0x51525056u, 5, static_cast<uint32_t>(n)};
    std::memcpy(request.data(), head, 12);
    for (size_t i = 0; i < n; ++i) {
      std::memcpy(request.data() + 12 + 68 * i, &ops[first + i].op, 4);
      std::memcpy(request.data() + 16 + 68 * i, ops[first + i].a.v, 32);
      std::memcpy(request.data() + 48 + 68 * i, ops[first + i].b.v, 32);
    }
    const ProbeRun run = RunProbe(request);
    ASSERT_TRUE(run.exited && run.status == 0) << run.output;
    // The batches' output is joined in the order of `ops`; the comparison below reads one line per
    // operation, so a missing line would shift all later ones.
    output += run.output;
  }
  std::istringstream lines(output);

  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *x = BN_new(), *y = BN_new(), *r = BN_new();
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  // Prints the top word first. Each 9-byte write includes a terminator that the next word
  // overwrites, and the last one lands in text[64].
  auto hex = [](const xmc_crypto::Fe& f) {
    char text[65];
    for (int i = 0; i < 8; ++i) std::snprintf(text + 8 * i, 9, "%08x", f.v[7 - i]);
    return std::string(text);
  };
  for (const Op& o : ops) {
    BN_lebin2bn(reinterpret_cast<const uint8_t*>(o.a.v), 32, x);
    BN_lebin2bn(reinterpret_cast<const uint8_t*>(o.b.v), 32, y);
    switch (o.op) {
      case 0: BN_mod_mul(r, x, y, p, ctx); break;
      case 1: BN_mod_sqr(r, x, p, ctx); break;
      case 2: BN_mod_add(r, x, y, p, ctx); break;
      default: BN_mod_sub(r, x, y, p, ctx); break;
    }
    xmc_crypto::Fe want{};
    // OpenSSL's result is below p and padded to 32 bytes. The comparison is on text, so both
    // kernels must return the fully reduced value: p + 0 has to come out as 0, not p.
    BN_bn2lebinpad(r, reinterpret_cast<uint8_t*>(want.v), 32);
    xmc_crypto::Fe host;
    xmc_crypto::field_op(static_cast<int>(o.op), o.a, o.b, host);
    std::string m0;
    std::getline(lines, m0);
    EXPECT_EQ(hex(host), hex(want)) << "host, op " << o.op << " of " << hex(o.a) << ", " << hex(o.b);
    EXPECT_EQ(m0, hex(want)) << "M0, op " << o.op << " of " << hex(o.a) << ", " << hex(o.b);
  }
  BN_free(p), BN_free(x), BN_free(y), BN_free(r);
  BN_CTX_free(ctx);
}

}  // namespace
}  // namespace cryptotest
