// xmc-image: Ed25519 keys and signed images for the XMC1300 targets.
//   xmc-image keygen -k KEY.pem [--public PUB.pem] [--force]
//   xmc-image sign -k KEY.pem --version 1.2.3 [--build N] --security-counter N IN.hex OUT.hex
//   xmc-image verify -k KEY.pem FILE.hex     (a private or a public key)
//   xmc-image show FILE.hex
// Keys are the PEM files of `openssl genpkey -algorithm ed25519` (PKCS#8 private, SPKI public).
// Signing, hashing and the host's verdict are OpenSSL's; `verify` also asks our own verifier
// (crypto/, what the board runs), so an image the board would refuse never passes here.
// Exit codes: 0 done / good, 1 refused or bad, 2 usage.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsl_manifest.h"
#include "halvex/hex.h"
#include "xmc_crypto/image_check.h"

#ifndef XMC_IMAGE_VERSION
#define XMC_IMAGE_VERSION "0.0.0"
#endif

namespace {

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  if (!e) return "";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return std::string(" (") + text + ")";
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A private or a public Ed25519 key from a PEM file.
Key LoadKey(const std::string& path, bool needPrivate) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw Refusal("cannot open key " + path + ": " + std::strerror(errno));
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  bool isPrivate = key != nullptr;
  if (!key) {
    std::rewind(f);
    ERR_clear_error();
    key.reset(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
  }
  std::fclose(f);
  if (!key) throw Refusal(path + " holds no PEM key" + OpenSslError() + "; make one with xmc-image keygen -k " + path);
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw Refusal(path + " is not an Ed25519 key; xmc-image signs with Ed25519 (openssl genpkey -algorithm ed25519)");
  if (needPrivate && !isPrivate) throw Refusal(path + " is a public key; signing needs the private key");
  return key;
}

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

// The image's digest in the manifest.
std::array<uint8_t, BSL_MANIFEST_DIGEST_LEN> ImageDigest(const uint8_t* data, size_t length) {
  std::array<uint8_t, BSL_MANIFEST_DIGEST_LEN> d{};
  unsigned n = 0;
  if (EVP_Digest(data, length, d.data(), &n, EVP_sha256(), nullptr) != 1) throw Refusal("SHA-256 failed");
  return d;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02x", p[i]), s += b;
  return s;
}

std::unique_ptr<HexImage> LoadHex(const std::string& path) {
  auto image = std::make_unique<HexImage>();
  HexProblem problem;
  if (!HEX_LoadImage(path.c_str(), 0, image.get(), &problem)) throw Refusal(path + ": " + problem.text);
  return image;
}

uint32_t SignedLength(const HexImage& image) { return image.pageCount * static_cast<uint32_t>(BSL_PAGE_LEN); }

void WriteHex(const std::string& path, uint32_t base, const uint8_t* bytes, uint32_t length) {
  std::string out;
  char line[64];
  auto record = [&](uint8_t type, uint16_t address, const uint8_t* data, unsigned n) {
    unsigned sum = n + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(line, sizeof line, ":%02X%04X%02X", n, address, type);
    out += line;
    for (unsigned i = 0; i < n; ++i) std::snprintf(line, sizeof line, "%02X", data[i]), out += line, sum += data[i];
    std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out += line;
  };
  uint32_t upper = 0xFFFFFFFFu;
  for (uint32_t at = 0; at < length; at += 16) {
    const uint32_t address = base + at;
    if ((address >> 16) != upper) {
      upper = address >> 16;
      const uint8_t u[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
      record(0x04, 0, u, 2);
    }
    record(0x00, static_cast<uint16_t>(address), bytes + at, std::min<uint32_t>(16, length - at));
  }
  record(0x01, 0, nullptr, 0);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0)
    throw Refusal("cannot write " + path + ": " + std::strerror(errno));
}

// ---- keygen --------------------------------------------------------------------------------------

void WritePem(const std::string& path, EVP_PKEY* key, bool isPrivate, bool force) {
  struct stat st;
  if (!force && stat(path.c_str(), &st) == 0)
    throw Refusal(path + " exists; keep that key, or give --force to replace it");
  // The private key is readable by its owner only, from the moment the file exists.
  const mode_t old = umask(isPrivate ? 077 : 022);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  umask(old);
  if (!f) throw Refusal("cannot write " + path + ": " + std::strerror(errno));
  const int ok = isPrivate ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                           : PEM_write_PUBKEY(f, key);
  if (std::fclose(f) != 0 || ok != 1) throw Refusal("cannot write " + path + OpenSslError());
}

int Keygen(const std::string& keyPath, const std::string& publicPath, bool force) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                 EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    throw Refusal("key generation failed" + OpenSslError());
  Key key(raw, EVP_PKEY_free);
  WritePem(keyPath, key.get(), true, force);
  if (!publicPath.empty()) WritePem(publicPath, key.get(), false, force);
  const auto pub = RawPublic(key.get());
  const auto id = Sha512(pub.data(), pub.size());
  std::printf("key %s (Ed25519), key id %s\n", keyPath.c_str(), Hex(id.data(), BSL_MANIFEST_KEY_ID_LEN).c_str());
  if (!publicPath.empty()) std::printf("public key %s\n", publicPath.c_str());
  std::printf("keep the private key off the build server and out of version control; sign on the machine that holds it\n");
  return 0;
}

// ---- sign ----------------------------------------------------------------------------------------

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

Version ParseVersion(const std::string& text) {
  Version v;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &v.major, &v.minor, &v.patch, &tail) != 3 || v.major > 255 ||
      v.minor > 255 || v.patch > 65535)
    throw Refusal("version '" + text + "': give MAJOR.MINOR.PATCH (major and minor up to 255, patch up to 65535)");
  return v;
}

int Sign(const std::string& keyPath, const std::string& versionText, uint32_t build, uint32_t counter,
         const std::string& in, const std::string& out) {
  const Version version = ParseVersion(versionText);
  Key key = LoadKey(keyPath, true);
  auto image = LoadHex(in);
  const uint32_t imageLength = SignedLength(*image);
  if (imageLength >= BSL_PAGE_LEN &&
      bsl_manifest_le32(image->bytes + imageLength - BSL_PAGE_LEN) == BSL_MANIFEST_MAGIC)
    throw Refusal(in + " is signed already; sign the image the linker made");
  if (imageLength > BSL_MANIFEST_MAX_IMAGE)
    throw Refusal(in + ": " + std::to_string(imageLength) + " bytes leave no page for the manifest (a signed image is at most " +
                  std::to_string(BSL_MANIFEST_MAX_IMAGE) + " bytes)");
  const auto pub = RawPublic(key.get());
  BslManifest m{};
  m.major = static_cast<uint8_t>(version.major);
  m.minor = static_cast<uint8_t>(version.minor);
  m.patch = static_cast<uint16_t>(version.patch);
  m.build = build;
  m.securityCounter = counter;
  m.imageLength = imageLength;
  const auto id = Sha512(pub.data(), pub.size());
  std::memcpy(m.keyId, id.data(), BSL_MANIFEST_KEY_ID_LEN);
  const auto digest = ImageDigest(image->bytes, imageLength);
  std::memcpy(m.digest, digest.data(), digest.size());
  uint8_t* page = image->bytes + imageLength;
  std::memset(page, 0, BSL_PAGE_LEN);
  bsl_manifest_write(page, m);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 64;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), page + BSL_MANIFEST_SIGNATURE_OFFSET, &n, page, BSL_MANIFEST_SIGNED_LEN) != 1 || n != 64)
    throw Refusal("signing failed" + OpenSslError());
  WriteHex(out, image->baseAddress, image->bytes, bsl_manifest_signed_length(imageLength));
  std::printf("signed %s -> %s: partition at 0x%08X, image %u B + manifest page, version %u.%u.%u build %u, "
              "security counter %u, key id %s\n",
              in.c_str(), out.c_str(), static_cast<unsigned>(image->baseAddress), static_cast<unsigned>(imageLength),
              version.major, version.minor, version.patch, static_cast<unsigned>(build), static_cast<unsigned>(counter),
              Hex(m.keyId, BSL_MANIFEST_KEY_ID_LEN).c_str());
  return 0;
}

// ---- show / verify -------------------------------------------------------------------------------

// The manifest of a loaded signed image, or a refusal saying why there is none.
BslManifest ReadManifest(const HexImage& image, const std::string& path) {
  const uint32_t length = SignedLength(image);
  const int32_t at = bsl_manifest_offset(length);
  BslManifest m{};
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
  throw Refusal(path + ": unreadable manifest");
}

// A HEX file that stops inside the manifest leaves the rest of its page zero, as the board would
// see it; a genuine signature never ends in 16 zero bytes (S is a random number below 2^253).
bool Truncated(const BslManifest& m) {
  for (int i = 48; i < 64; ++i)
    if (m.signature[i]) return false;
  return true;
}

void PrintManifest(const HexImage& image, const BslManifest& m) {
  const auto digest = ImageDigest(image.bytes, m.imageLength);
  const bool same = std::memcmp(digest.data(), m.digest, digest.size()) == 0;
  std::printf("partition         0x%08X\n", static_cast<unsigned>(image.baseAddress));
  std::printf("image             %u B, manifest at +0x%04X\n", static_cast<unsigned>(m.imageLength),
              static_cast<unsigned>(m.imageLength));
  std::printf("version           %u.%u.%u build %u\n", m.major, m.minor, m.patch, static_cast<unsigned>(m.build));
  std::printf("security counter  %u\n", static_cast<unsigned>(m.securityCounter));
  std::printf("key id            %s\n", Hex(m.keyId, BSL_MANIFEST_KEY_ID_LEN).c_str());
  std::printf("image SHA-256     %s (%s)\n", Hex(m.digest, BSL_MANIFEST_DIGEST_LEN).c_str(), same ? "matches the image" : "DOES NOT match the image");
  std::printf("signature         %s%s\n", Hex(m.signature, 64).c_str(), Truncated(m) ? " (cut short)" : "");
}

int Show(const std::string& path) {
  auto image = LoadHex(path);
  const BslManifest m = ReadManifest(*image, path);
  PrintManifest(*image, m);
  return 0;
}

int VerifyImage(const std::string& keyPath, const std::string& path) {
  Key key = LoadKey(keyPath, false);
  const auto pub = RawPublic(key.get());
  auto image = LoadHex(path);
  const BslManifest m = ReadManifest(*image, path);
  const auto id = Sha512(pub.data(), pub.size());
  if (std::memcmp(id.data(), m.keyId, BSL_MANIFEST_KEY_ID_LEN) != 0)
    throw Refusal(path + " is signed with key id " + Hex(m.keyId, BSL_MANIFEST_KEY_ID_LEN) + ", not by " + keyPath +
                  " (key id " + Hex(id.data(), BSL_MANIFEST_KEY_ID_LEN) + ")");
  const uint8_t* page = image->bytes + m.imageLength;
  if (Truncated(m))
    throw Refusal(path + ": the manifest is cut short (its signature ends in zero bytes): take the whole signed file");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(md.get(), page + BSL_MANIFEST_SIGNATURE_OFFSET, 64, page, BSL_MANIFEST_SIGNED_LEN) != 1)
    throw Refusal(path + ": bad signature: the manifest was changed, or " + keyPath + " did not sign it");
  const auto digest = ImageDigest(image->bytes, m.imageLength);
  if (std::memcmp(digest.data(), m.digest, digest.size()) != 0)
    throw Refusal(path + ": the image differs from the one signed (SHA-256 does not match the manifest)");
  // What the board will say: our own verifier, with its stricter rules.
  auto work = std::make_unique<xmc_crypto::Ed25519Work>();
  xmc_crypto::ImageCheck check;
  if (xmc_crypto::image_check(image->bytes, SignedLength(*image), pub.data(), *work, check) != xmc_crypto::ImageVerdict::Ok)
    throw Refusal(path + ": the board's verifier refuses it: " + xmc_crypto::image_verdict_name(check.verdict) + " (" +
                  xmc_crypto::ed25519_result_name(check.signature) + ")");
  std::printf("%s: good signature by %s (key id %s), version %u.%u.%u build %u, security counter %u\n", path.c_str(),
              keyPath.c_str(), Hex(m.keyId, BSL_MANIFEST_KEY_ID_LEN).c_str(), m.major, m.minor, m.patch,
              static_cast<unsigned>(m.build), static_cast<unsigned>(m.securityCounter));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"xmc-image: Ed25519 keys and signed images for the XMC1300 targets"};
  app.set_version_flag("--version", "xmc-image " XMC_IMAGE_VERSION);
  app.require_subcommand(1);
  std::string key, publicKey, version, in, out, file;
  uint32_t build = 0, counter = 0;
  bool force = false;

  auto* keygen = app.add_subcommand("keygen", "make an Ed25519 key pair (PEM, as openssl genpkey -algorithm ed25519)");
  keygen->add_option("-k,--key", key, "private key file to write (PEM, readable by you only)")->required();
  keygen->add_option("--public", publicKey, "also write the public key (PEM) here");
  keygen->add_flag("--force", force, "replace existing files");

  auto* sign = app.add_subcommand("sign", "sign an image: append its manifest page, signed with KEY");
  sign->add_option("-k,--key", key, "private key (PEM)")->required();
  sign->add_option("--version", version, "image version MAJOR.MINOR.PATCH")->required();
  sign->add_option("--build", build, "build number (default 0)");
  sign->add_option("--security-counter", counter, "security counter: a board never starts an image below its floor")
      ->required();
  sign->add_option("IN.hex", in, "unsigned image (Intel HEX, as the linker made it)")->required();
  sign->add_option("OUT.hex", out, "signed image to write")->required();

  auto* verify = app.add_subcommand("verify", "check a signed image against a key (private or public)");
  verify->add_option("-k,--key", key, "key (PEM, private or public)")->required();
  verify->add_option("FILE.hex", file, "signed image")->required();

  auto* show = app.add_subcommand("show", "print a signed image's manifest");
  show->add_option("FILE.hex", file, "signed image")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  try {
    if (*keygen) return Keygen(key, publicKey, force);
    if (*sign) return Sign(key, version, build, counter, in, out);
    if (*verify) return VerifyImage(key, file);
    if (*show) return Show(file);
  } catch (const Refusal& e) {
    std::fprintf(stderr, "xmc-image: %s\n", e.what());
    return 1;
  }
  return 2;
}
