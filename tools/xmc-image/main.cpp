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
#include "signing.h"

#ifndef XMC_IMAGE_VERSION
// A string literal is needed here, because main joins it to "xmc-image " at compile time. This
// value applies only when the build defines none.
#define XMC_IMAGE_VERSION "0.0.0"
#endif

namespace {

using namespace xmc_signing;

// The caller owns the returned image. Sign also uses its buffer as a work area and writes the
// manifest page behind the image bytes. A parse failure becomes a Refusal, which carries the
// reader's own text after the path, so main reports it and exits with 1.
std::unique_ptr<HexImage> LoadHex(const std::string& path) {
  auto image = std::make_unique<HexImage>();
  HexProblem problem;
  if (!HEX_LoadImage(path.c_str(), 0, image.get(), &problem)) throw Refusal(path + ": " + problem.text);
  return image;
}

// The whole file is built in memory first and the output is opened only afterwards. Data goes out
// in rows of 16 bytes with a shorter last row: a length of 40 gives rows of 16, 16 and 8. The base
// should be a multiple of 16, so that no row runs across a 64 KiB boundary, where its 16-bit
// address would wrap.
void WriteHex(const std::string& path, uint32_t base, const uint8_t* bytes, uint32_t length) {
  std::string out;
  char line[64];
  auto record = [&](uint8_t type, uint16_t address, const uint8_t* data, unsigned n) {
    // The checksum covers the count, both address bytes, the type and the data, so the sum starts
    // with the header and the loop below adds each data byte.
    unsigned sum = n + (address >> 8) + (address & 0xFF) + type;
    std::snprintf(line, sizeof line, ":%02X%04X%02X", n, address, type);
    out += line;
    for (unsigned i = 0; i < n; ++i) std::snprintf(line, sizeof line, "%02X", data[i]), out += line, sum += data[i];
    // The checksum is the two's complement of the sum's low byte. The end record sums to 1 and
    // gets FF, which makes :00000001FF. The outer mask turns 0x100 into 00 when the low byte is
    // already zero.
    std::snprintf(line, sizeof line, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    out += line;
  };
  // No 32-bit address shifted right by 16 can equal this start value, so the first row is always
  // preceded by an upper-address record, even when the base lies below 64 KiB.
  uint32_t upper = 0xFFFFFFFFu;
  for (uint32_t at = 0; at < length; at += 16) {
    const uint32_t address = base + at;
    // Data records hold only the low 16 address bits, so a type 04 record must come first whenever
    // the upper half changes. For address 0x10001000 the upper half is 0x1000, and the record is
    // :020000041000EA.
    if ((address >> 16) != upper) {
      upper = address >> 16;
      const uint8_t u[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
      record(0x04, 0, u, 2);
    }
    record(0x00, static_cast<uint16_t>(address), bytes + at, std::min<uint32_t>(16, length - at));
  }
  record(0x01, 0, nullptr, 0);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // The result of fclose counts too: buffered data may reach the disk only then, so a full disk
  // can show up here after fwrite has reported success.
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0)
    throw Refusal("cannot write " + path + ": " + std::strerror(errno));
}

// ---- keygen --------------------------------------------------------------------------------------

void WritePem(const std::string& path, EVP_PKEY* key, bool isPrivate, bool force) {
  // Without force, anything already at the path stops the write before the file is opened, since
  // opening with "wb" would empty it.
  struct stat st;
  if (!force && stat(path.c_str(), &st) == 0)
    throw Refusal(path + " exists; keep that key, or give --force to replace it");
  // The private key is readable by its owner only, from the moment the file exists.
  const mode_t old = umask(isPrivate ? 077 : 022);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // The mask belongs to the whole process, so it is put back as soon as the file is open and
  // before any throw.
  umask(old);
  if (!f) throw Refusal("cannot write " + path + ": " + std::strerror(errno));
  // The null cipher and null passphrase arguments mean the private key is stored unencrypted, so
  // the file permissions are what guard it.
  const int ok = isPrivate ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                           : PEM_write_PUBKEY(f, key);
  // fclose stands first in the condition so that the file is closed even when the PEM write has
  // failed.
  if (std::fclose(f) != 0 || ok != 1) throw Refusal("cannot write " + path + OpenSslError());
}

// Makes the pair in memory, then writes the private key and, if a path was given, the public half
// taken from the same key object. The printed key id is the start of the SHA-512 of the raw
// 32-byte public key. Sign stores that same id in the manifest and CheckSignature compares it, so
// all three must derive it alike.
int Keygen(const std::string& keyPath, const std::string& publicPath, bool force) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                 EVP_PKEY_CTX_free);
  // Success is exactly 1. OpenSSL may report failure as zero or as a negative number, so a plain
  // truth test would miss some errors.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    throw Refusal("key generation failed" + OpenSslError());
  // From here the smart pointer owns the raw key and frees it on every path, including a Refusal
  // from WritePem.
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
  // These fields are wider than the manifest's, so ParseVersion can see an oversized number before
  // it is narrowed.
  unsigned major = 0, minor = 0, patch = 0;
};

Version ParseVersion(const std::string& text) {
  Version v;
  // The extra %c catches trailing text. "1.2.3" converts three items and passes, "1.2.3x" converts
  // four and "1.2" only two, so both are refused. "256.0.0" converts properly but fails the range
  // test.
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u%c", &v.major, &v.minor, &v.patch, &tail) != 3 || v.major > 255 ||
      v.minor > 255 || v.patch > 65535)
    throw Refusal("version '" + text + "': give MAJOR.MINOR.PATCH (major and minor up to 255, patch up to 65535)");
  return v;
}

// The order matters: the version, key and image are checked first, then the manifest is filled in,
// written into its page and signed there. The output file is touched last, so a refusal before
// that leaves an existing one as it was.
int Sign(const std::string& keyPath, const std::string& versionText, uint32_t build, uint32_t counter,
         const std::string& in, const std::string& out) {
  const Version version = ParseVersion(versionText);
  Key key = LoadKey(keyPath, true);
  auto image = LoadHex(in);
  const uint32_t imageLength = SignedLength(*image);
  // The length test comes first because the subtraction would wrap around for an image shorter
  // than one page.
  if (imageLength >= BSL_PAGE_LEN &&
      bsl_manifest_le32(image->bytes + imageLength - BSL_PAGE_LEN) == BSL_MANIFEST_MAGIC)
    throw Refusal(in + " is signed already; sign the image the linker made");
  if (imageLength > BSL_MANIFEST_MAX_IMAGE)
    throw Refusal(in + ": " + std::to_string(imageLength) + " bytes leave no page for the manifest (a signed image is at most " +
                  std::to_string(BSL_MANIFEST_MAX_IMAGE) + " bytes)");
  const auto pub = RawPublic(key.get());
  BslManifest m{};
  // ParseVersion has already limited the ranges, so these casts lose nothing.
  m.major = static_cast<uint8_t>(version.major);
  m.minor = static_cast<uint8_t>(version.minor);
  m.patch = static_cast<uint16_t>(version.patch);
  m.build = build;
  m.securityCounter = counter;
  m.imageLength = imageLength;
  const auto id = Sha512(pub.data(), pub.size());
  std::memcpy(m.keyId, id.data(), BSL_MANIFEST_KEY_ID_LEN);
  // The digest covers only the bytes before the manifest page. The signature below covers the
  // manifest, and through this digest it binds the image as well.
  const auto digest = ImageDigest(image->bytes, imageLength);
  std::memcpy(m.digest, digest.data(), digest.size());
  uint8_t* page = image->bytes + imageLength;
  // Clearing the page gives every byte the manifest does not set a fixed value, whatever the
  // buffer held before.
  std::memset(page, 0, BSL_PAGE_LEN);
  bsl_manifest_write(page, m);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // On input this is the room for the signature, on output the length written. An Ed25519
  // signature has exactly 64 bytes.
  size_t n = 64;
  // The digest argument is null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate one. The signed bytes are the serialized start of the page, so the manifest must be
  // written before this call.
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

void PrintManifest(const HexImage& image, const BslManifest& m) {
  // The digest is computed afresh from the loaded bytes and compared with the stored one. No key
  // is involved, so this says nothing about who signed the image.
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

// A digest mismatch or a short signature is only printed, and the exit code stays 0. Only an
// unreadable file or manifest is refused.
int Show(const std::string& path) {
  auto image = LoadHex(path);
  const BslManifest m = ReadManifest(*image, path);
  PrintManifest(*image, m);
  return 0;
}

int VerifyImage(const std::string& keyPath, const std::string& path) {
  auto image = LoadHex(path);
  // CheckSignature throws on every failed check, so the line below is printed only for an image
  // that passed them all.
  const BslManifest m = xmc_signing::CheckSignature(keyPath, *image, path);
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
  // The subcommands share these variables. That works because exactly one subcommand is accepted
  // per run, so only its options fill them.
  std::string key, publicKey, version, in, out, file;
  uint32_t build = 0, counter = 0;
  bool force = false;

  auto* keygen = app.add_subcommand("keygen", "make an Ed25519 key pair (PEM, as openssl genpkey -algorithm ed25519)");
  keygen->add_option("-k,--key", key, "private key file to write (PEM, readable by you only)")->required();
  keygen->add_option("--public", publicKey, "also write the public key (PEM) here");
  keygen->add_flag("--force", force, "replace existing files");

  auto* sign = app.add_subcommand("sign", "sign an image: append its manifest page, signed with KEY");
  sign->add_option("-k,--key", key, "private key (PEM)")->required();
  // Given after sign, this option takes the image version. Given before any subcommand, --version
  // prints the tool's own.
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
    // Help and version requests also arrive as exceptions, with code 0. Other parse errors have
    // various codes, which are folded into 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  try {
    // A subcommand converts to true when it was given on the command line.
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
