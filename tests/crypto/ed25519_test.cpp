// Our SHA-512 and Ed25519 verifier (crypto/) on the host, against RFC 8032's vectors and against
// OpenSSL: the same verdict for every signature, mutated or not, except where we are stricter by
// design (small-order and non-canonical keys, small-order R; see kStricter), and those are shown.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "openssl_ref.h"
#include "xmc_crypto/ed25519.h"
#include "xmc_crypto/sha256.h"

namespace cryptotest {
namespace {

using xmc_crypto::Ed25519Result;

Bytes FromHex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

Ed25519Result Ours(const uint8_t pub[32], const uint8_t sig[64], const Bytes& msg) {
  static xmc_crypto::Ed25519Work work;  // 3 KB: off the test's stack, as firmware keeps it
  return xmc_crypto::ed25519_verify(sig, msg.data(), msg.size(), pub, work);
}

// Little-endian 256-bit helpers for building edge cases.
constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

void AddL(uint8_t s[32]) {
  unsigned c = 0;
  for (int i = 0; i < 32; ++i) {
    c += s[i] + kL[i];
    s[i] = static_cast<uint8_t>(c);
    c >>= 8;
  }
}

// The encoding of y = p + small (non-canonical for small < 19), sign bit as given.
std::array<uint8_t, 32> AbovePrime(unsigned small, bool sign) {
  std::array<uint8_t, 32> e;
  e.fill(0xFF);
  e[0] = static_cast<uint8_t>(0xED + small);
  e[31] = sign ? 0xFF : 0x7F;
  return e;
}

std::array<uint8_t, 32> Small(unsigned i) {  // the 8 small-order points' canonical encodings
  static const char* const kHex[8] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"};
  const Bytes b = FromHex(kHex[i % 8]);
  std::array<uint8_t, 32> e;
  std::memcpy(e.data(), b.data(), 32);
  return e;
}

// Both hashes, whole and fed in random pieces, at the lengths where the padding changes.
template <typename State, void (*Init)(State&), void (*Update)(State&, const uint8_t*, size_t),
          void (*Final)(State&, uint8_t*)>
void MatchesOpenSsl(const EVP_MD* md, size_t digestLength, std::initializer_list<size_t> lengths) {
  std::mt19937 rng(7);
  for (size_t length : lengths) {
    Bytes data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint8_t want[64], got[64];
    unsigned n = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), want, &n, md, nullptr), 1);
    for (bool pieces : {false, true}) {
      State s;
      Init(s);
      for (size_t at = 0; at < length;) {
        const size_t piece = pieces ? std::min<size_t>(length - at, rng() % 200) : length;
        Update(s, data.data() + at, piece);
        at += piece;
      }
      Final(s, got);
      EXPECT_EQ(0, std::memcmp(got, want, digestLength)) << EVP_MD_get0_name(md) << ", " << length << " bytes"
                                                         << (pieces ? " in pieces" : " at once");
    }
  }
}

TEST(Hashes, MatchOpenSslWholeAndInPieces) {
  using namespace xmc_crypto;
  MatchesOpenSsl<Sha512, sha512_init, sha512_update, sha512_final>(
      EVP_sha512(), 64, {0, 1, 111, 112, 113, 127, 128, 129, 255, 256, 1000, 16128});
  MatchesOpenSsl<Sha256, sha256_init, sha256_update, sha256_final>(EVP_sha256(), 32,
                                                                   {0, 1, 55, 56, 57, 63, 64, 65, 1000, 16128});
}

struct Vector {
  const char *seed, *pub, *msg, *sig;
};
// RFC 8032, section 7.1, tests 1 to 3.
const Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const Vector& v : kRfc8032) {
    const Bytes seed = FromHex(v.seed), pub = FromHex(v.pub), msg = FromHex(v.msg), sig = FromHex(v.sig);
    std::array<uint8_t, 32> s;
    std::memcpy(s.data(), seed.data(), 32);
    const auto made = Sign(s, msg);
    EXPECT_EQ(0, std::memcmp(made.data(), sig.data(), 64)) << "OpenSSL signs vector " << v.pub << " as RFC 8032 says";
    EXPECT_EQ(Ours(pub.data(), sig.data(), msg), Ed25519Result::Ok) << v.pub;
    Bytes bad = sig;
    bad[0] ^= 1;
    EXPECT_EQ(Ours(pub.data(), bad.data(), msg), Ed25519Result::Mismatch) << v.pub;
  }
}

// What RFC 8032's decoding and range rules refuse, each built around one good signature, with
// our reason; OpenSSL's verdict beside it.
TEST(Ed25519, StrictRejections) {
  const Vector& v = kRfc8032[1];
  const Bytes pub0 = FromHex(v.pub), msg = FromHex(v.msg), sig0 = FromHex(v.sig);
  struct Case {
    const char* what;
    Ed25519Result ours;
    bool opensslAccepts;
    void (*make)(uint8_t pub[32], uint8_t sig[64]);
  };
  const Case cases[] = {
      {"S + L", Ed25519Result::SNotBelowL, false, [](uint8_t*, uint8_t* s) { AddL(s + 32); }},
      {"S = L", Ed25519Result::SNotBelowL, false, [](uint8_t*, uint8_t* s) { std::memcpy(s + 32, kL, 32); }},
      {"S = 2^256 - 1", Ed25519Result::SNotBelowL, false, [](uint8_t*, uint8_t* s) { std::memset(s + 32, 0xFF, 32); }},
      {"A with y = p (non-canonical 0)", Ed25519Result::KeyNotCanonical, false,
       [](uint8_t* a, uint8_t*) { std::memcpy(a, AbovePrime(0, false).data(), 32); }},
      {"A with y = p + 3 (non-canonical, on the curve)", Ed25519Result::KeyNotCanonical, false,
       [](uint8_t* a, uint8_t*) { std::memcpy(a, AbovePrime(3, false).data(), 32); }},
      {"A with y = 2^255 - 1", Ed25519Result::KeyNotCanonical, false,
       [](uint8_t* a, uint8_t*) { std::memcpy(a, AbovePrime(18, true).data(), 32); }},
      {"A = (0, 1) with the sign bit (-0)", Ed25519Result::KeyNotCanonical, false,
       [](uint8_t* a, uint8_t*) { std::memcpy(a, Small(0).data(), 32), a[31] |= 0x80; }},
      {"A with y = 2 (not on the curve)", Ed25519Result::KeyNotOnCurve, false,
       [](uint8_t* a, uint8_t*) { std::memset(a, 0, 32), a[0] = 2; }},
      {"R with y = p + 1", Ed25519Result::RNotCanonical, false,
       [](uint8_t*, uint8_t* s) { std::memcpy(s, AbovePrime(1, false).data(), 32); }},
      {"R of order 8", Ed25519Result::RSmallOrder, false,
       [](uint8_t*, uint8_t* s) { std::memcpy(s, Small(3).data(), 32); }},
      // A small-order key with R the identity and S = 0 satisfies the equation for any message:
      // RFC 8032 and OpenSSL accept it; we refuse it.
      {"A = identity, R = identity, S = 0", Ed25519Result::KeySmallOrder, true,
       [](uint8_t* a, uint8_t* s) { std::memcpy(a, Small(0).data(), 32), std::memcpy(s, Small(0).data(), 32),
                                    std::memset(s + 32, 0, 32); }},
      {"A = identity as y = p + 1, R = identity, S = 0", Ed25519Result::KeyNotCanonical, true,
       [](uint8_t* a, uint8_t* s) { std::memcpy(a, AbovePrime(1, false).data(), 32),
                                    std::memcpy(s, Small(0).data(), 32), std::memset(s + 32, 0, 32); }},
  };
  for (const Case& c : cases) {
    uint8_t pub[32], sig[64];
    std::memcpy(pub, pub0.data(), 32);
    std::memcpy(sig, sig0.data(), 64);
    c.make(pub, sig);
    EXPECT_EQ(Ours(pub, sig, msg), c.ours) << c.what << ": " << xmc_crypto::ed25519_result_name(Ours(pub, sig, msg));
    EXPECT_EQ(Verify(pub, sig, msg), c.opensslAccepts) << c.what << " (OpenSSL)";
  }
}

// One shard of the differential run: `keys` fresh keys and messages; per key the signature as
// made and mutated (a bit of R and of S chosen by the key's number so that every bit position of
// both is covered, a bit of the message, S + L, a non-canonical and a small-order R, a
// non-canonical and a small-order A, another key), and for the first keys of each shard every
// single-bit change of R and S.
struct Tally {
  unsigned cases = 0, accepted = 0, stricter = 0;
};

// Where we refuse what OpenSSL takes; anything else must agree.
bool Stricter(Ed25519Result r) {
  return r == Ed25519Result::KeySmallOrder || r == Ed25519Result::RSmallOrder || r == Ed25519Result::KeyNotCanonical;
}

void Judge(Tally& t, const char* what, unsigned key, const uint8_t pub[32], const uint8_t sig[64], const Bytes& msg) {
  const Ed25519Result ours = Ours(pub, sig, msg);
  const bool theirs = Verify(pub, sig, msg);
  ++t.cases;
  t.accepted += theirs;
  if (theirs && ours != Ed25519Result::Ok && Stricter(ours)) {
    ++t.stricter;
    return;
  }
  ASSERT_EQ(ours == Ed25519Result::Ok, theirs)
      << what << " of key " << key << ": ours " << xmc_crypto::ed25519_result_name(ours) << ", OpenSSL "
      << (theirs ? "accepts" : "refuses");
}

class Differential : public ::testing::TestWithParam<unsigned> {};

TEST_P(Differential, SameVerdictAsOpenSsl) {
  constexpr unsigned kKeys = 1000, kEveryBit = 10;
  const unsigned shard = GetParam();
  std::mt19937 rng(1000 + shard);
  Tally t;
  std::array<uint8_t, 32> previous = NewKey().pub;
  for (unsigned i = 0; i < kKeys; ++i) {
    const unsigned n = shard * kKeys + i;
    const KeyPair k = NewKey();
    Bytes msg(rng() % 200);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    const auto good = Sign(k.seed, msg);
    auto sig = good;
    auto pub = k.pub;
    auto again = [&] { sig = good, pub = k.pub; };
    Judge(t, "as signed", n, pub.data(), sig.data(), msg);
    ASSERT_EQ(Ours(pub.data(), sig.data(), msg), Ed25519Result::Ok);
    sig[(n % 256) / 8] ^= static_cast<uint8_t>(1u << (n % 8));
    Judge(t, "R bit", n, pub.data(), sig.data(), msg), again();
    sig[32 + (n % 256) / 8] ^= static_cast<uint8_t>(1u << (n % 8));
    Judge(t, "S bit", n, pub.data(), sig.data(), msg), again();
    if (!msg.empty()) {
      Bytes other = msg;
      other[rng() % other.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      Judge(t, "message bit", n, pub.data(), sig.data(), other);
    }
    Bytes longer = msg;
    longer.push_back(0);
    Judge(t, "message + 1 byte", n, pub.data(), sig.data(), longer);
    AddL(sig.data() + 32);
    Judge(t, "S + L", n, pub.data(), sig.data(), msg), again();
    std::memcpy(sig.data(), AbovePrime(n % 19, (n / 19) % 2).data(), 32);
    Judge(t, "R non-canonical", n, pub.data(), sig.data(), msg), again();
    std::memcpy(sig.data(), Small(n).data(), 32);
    Judge(t, "R small-order", n, pub.data(), sig.data(), msg), again();
    std::memcpy(pub.data(), AbovePrime(n % 19, (n / 19) % 2).data(), 32);
    Judge(t, "A non-canonical", n, pub.data(), sig.data(), msg), again();
    std::memcpy(pub.data(), Small(n).data(), 32);
    Judge(t, "A small-order", n, pub.data(), sig.data(), msg);
    // The forgery a small-order key allows: R = identity, S = 0.
    std::memcpy(sig.data(), Small(0).data(), 32);
    std::memset(sig.data() + 32, 0, 32);
    Judge(t, "A small-order, R = identity, S = 0", n, pub.data(), sig.data(), msg), again();
    Judge(t, "another key", n, previous.data(), sig.data(), msg);
    previous = k.pub;
    if (i < kEveryBit) {
      for (unsigned bit = 0; bit < 512; ++bit) {
        sig[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        Judge(t, "signature bit", n, pub.data(), sig.data(), msg), again();
      }
    }
    if (HasFatalFailure()) return;
  }
  std::printf("shard %u: %u keys, %u cases, OpenSSL accepts %u, of which we refuse %u by the small-order/canonical rules\n",
              shard, kKeys, t.cases, t.accepted, t.stricter);
  EXPECT_GT(t.stricter, 0u) << "the small-order forgery should be one OpenSSL takes";
  EXPECT_EQ(t.accepted - t.stricter, kKeys) << "OpenSSL should take exactly the genuine signatures besides those";
}

INSTANTIATE_TEST_SUITE_P(TenThousandKeys, Differential, ::testing::Range(0u, 10u));

}  // namespace
}  // namespace cryptotest
