/*
 * Loads keys, computes digests and reads and checks the manifest of a signed image, with OpenSSL
 * doing the cryptography. CheckSignature ties the pieces together: it loads the key, reads the
 * manifest, compares key ids, checks the signature over the manifest and then the image digest,
 * and finally asks the project's own verifier. Failures are thrown as Refusal with a text meant
 * for the user, so a function that returns has succeeded. The raw public key and its SHA-512 link
 * a key to a manifest.
 */
#include "signing.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "xmc_crypto/image_check.h"

namespace xmc_signing {

std::string OpenSslError() {
  // This removes the oldest entry from OpenSSL's error queue. With an empty queue the result is an
  // empty string, so callers can append it to a message unconditionally.
  const unsigned long e = ERR_get_error();
  if (!e) return "";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return std::string(" (") + text + ")";
}

// A private or a public Ed25519 key from a PEM file.
Key LoadKey(const std::string& path, bool needPrivate) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Refusal("cannot open key " + path + ": " + std::strerror(errno));
  // The private form is tried first, and its success is what tells the two kinds apart for
  // needPrivate.
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  bool isPrivate = key != nullptr;
  if (!key) {
    // The first attempt has consumed the file and left an error in the queue. Without the rewind
    // the second read would miss the key, and without the clearing a later message would report
    // the wrong attempt.
    std::rewind(f);
    ERR_clear_error();
    key.reset(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
  }
  // Closing before the checks means none of the throws below leaves the file open.
  std::fclose(f);
  if (!key) throw Refusal(path + " holds no PEM key" + OpenSslError() + "; make one with xmc-image keygen -k " + path);
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw Refusal(path + " is not an Ed25519 key; xmc-image signs with Ed25519 (openssl genpkey -algorithm ed25519)");
  if (needPrivate && !isPrivate) throw Refusal(path + " is a public key; signing needs the private key");
  return key;
}

// Works for private keys too, since they carry their public half. That lets Sign and
// CheckSignature derive the same key id.
std::array<uint8_t, 32> RawPublic(EVP_PKEY* key) {
  std::array<uint8_t, 32> pub{};
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key, pub.data(), &n) != 1 || n != 32) throw Refusal("cannot read the public key");
  return pub;
}

std::array<uint8_t, 64> Sha512(const uint8_t* data, size_t length) {
  std::array<uint8_t, 64> d{};
  unsigned n = 0;
  if (EVP_Digest(data, length, d.data(), &n, EVP_sha512(), nullptr) != 1) throw Refusal("SHA-512 failed");
  return d;
}

std::array<uint8_t, BSL_MANIFEST_DIGEST_LEN> ImageDigest(const uint8_t* data, size_t length) {
  std::array<uint8_t, BSL_MANIFEST_DIGEST_LEN> d{};
  unsigned n = 0;
  if (EVP_Digest(data, length, d.data(), &n, EVP_sha256(), nullptr) != 1) throw Refusal("SHA-256 failed");
  return d;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  // Two digits and the terminating zero. The bytes 0x0A and 0xFF come out as "0aff".
  char b[3];
  for (size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02x", p[i]), s += b;
  return s;
}

BslManifest ReadManifest(const HexImage& image, const std::string& path) {
  const uint32_t length = SignedLength(image);
  const int32_t at = bsl_manifest_offset(length);
  BslManifest m{};
  // A negative offset means there is no place for a manifest, and it must not be added to the
  // buffer pointer. It is reported like a missing magic number.
  const BslManifestParse r =
      at < 0 ? BslManifestParse::BadMagic : bsl_manifest_read(image.bytes + at, static_cast<uint32_t>(at), &m);
  switch (r) {
    case BslManifestParse::Ok: return m;
    case BslManifestParse::BadMagic: throw Refusal(path + " is not signed: no manifest in its last page");
    case BslManifestParse::BadFormat: throw Refusal(path + ": manifest of an unknown format");
    case BslManifestParse::BadLength:
      throw Refusal(path + ": manifest's image length " + std::to_string(m.imageLength) +
                    " does not name its place (truncated or moved)");
  }
  // Reached only if the parser returns a value that no case above names.
  throw Refusal(path + ": unreadable manifest");
}

// A HEX file that stops inside the manifest leaves the rest of its page zero, as the board would
// see it; a genuine signature never ends in 16 zero bytes (S is a random number below 2^253).
bool Truncated(const BslManifest& m) {
  // Looks at the last 16 of the 64 signature bytes. A file cut after signature byte 40 leaves them
  // all zero and gives true; a single nonzero byte among them gives false, and the signature check
  // then decides.
  for (int i = 48; i < 64; ++i)
    if (m.signature[i]) return false;
  return true;
}

BslManifest CheckSignature(const std::string& keyPath, const HexImage& image, const std::string& path) {
  Key key = LoadKey(keyPath, false);
  const auto pub = RawPublic(key.get());
  const BslManifest m = ReadManifest(image, path);
  const auto id = Sha512(pub.data(), pub.size());
  // Comparing ids before the signature lets a wrong key be reported as such instead of as a bad
  // signature.
  if (std::memcmp(id.data(), m.keyId, BSL_MANIFEST_KEY_ID_LEN) != 0)
    throw Refusal(path + " is signed with key id " + Hex(m.keyId, BSL_MANIFEST_KEY_ID_LEN) + ", not by " + keyPath +
                  " (key id " + Hex(id.data(), BSL_MANIFEST_KEY_ID_LEN) + ")");
  const uint8_t* page = image.bytes + m.imageLength;
  if (Truncated(m))
    throw Refusal(path + ": the manifest is cut short (its signature ends in zero bytes): take the whole signed file");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // This proves only the manifest bytes. The digest comparison that follows extends the proof to
  // the image itself.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(md.get(), page + BSL_MANIFEST_SIGNATURE_OFFSET, 64, page, BSL_MANIFEST_SIGNED_LEN) != 1)
    throw Refusal(path + ": bad signature: the manifest was changed, or " + keyPath + " did not sign it");
  const auto digest = ImageDigest(image.bytes, m.imageLength);
  if (std::memcmp(digest.data(), m.digest, digest.size()) != 0)
    throw Refusal(path + ": the image differs from the one signed (SHA-256 does not match the manifest)");
  // What the board will say: our own verifier, with its stricter rules.
  auto work = std::make_unique<xmc_crypto::Ed25519Work>();
  xmc_crypto::ImageCheck check;
  // The length passed is the one ReadManifest started from, not m.imageLength, so the manifest
  // page is within the range handed over.
  if (xmc_crypto::image_check(image.bytes, SignedLength(image), pub.data(), *work, check) != xmc_crypto::ImageVerdict::Ok)
    throw Refusal(path + ": the board's verifier refuses it: " + xmc_crypto::image_verdict_name(check.verdict) + " (" +
                  xmc_crypto::ed25519_result_name(check.signature) + ")");
  return m;
}

}  // namespace xmc_signing
