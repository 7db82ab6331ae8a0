// bench-verify: what our Ed25519 verifier costs on the M0 (verify-probe on the emulated chip;
// figures, not pass/fail): cycles from reset to the verdict, minus those of a request refused at
// once, for the signature over a manifest alone and for whole signed images up to the largest a
// partition takes; the time at 32 MHz (flash with its wait state) and at the start-up stage's
// 8 MHz (flash without: the same run with the wait state off); stack, working memory, code size.
#include <cstdio>
#include <memory>

#include "probe_rig.h"
#include "xmc_crypto/ed25519.h"

namespace cryptotest {
namespace {

struct Figures {
  uint64_t at32 = 0, at8 = 0;  // cycles beyond the baseline
};

Figures Measure(const char* what, const Bytes& request, const Bytes& partition, const Figures& base) {
  const ProbeRun fast = RunProbe(request, partition), slow = RunProbe(request, partition, true);
  EXPECT_EQ(fast.status, 0) << what;
  EXPECT_EQ(slow.status, 0) << what;
  const Figures f{fast.cycles - base.at32, slow.cycles - base.at8};
  std::printf("%-40s %9.0f cycles %6.1f ms at 32 MHz | %9.0f cycles %7.1f ms at 8 MHz | stack %u B\n", what,
              double(f.at32), f.at32 / 32e3, double(f.at8), f.at8 / 8e3, unsigned(fast.stackUsed));
  return f;
}

TEST(BenchVerify, Figures) {
  const KeyPair k = NewKey();
  const SignedImage small = MakeSignedImage(k, 256, 1);
  Bytes unsignedPartition = small.partition;
  unsignedPartition[256] = 0;  // no magic: refused before any arithmetic
  const Bytes baseRequest = Request(2, k.pub.data(), nullptr, {}, small.signedLength);
  const ProbeRun base32 = RunProbe(baseRequest, unsignedPartition), base8 = RunProbe(baseRequest, unsignedPartition, true);
  ASSERT_TRUE(base32.exited && base8.exited);
  const Figures base{base32.cycles, base8.cycles};
  std::printf("verify-probe at %.0f MHz; baseline (start-up and a refused request) %llu cycles; figures below are beyond it\n",
              base32.mclkHz / 1e6, static_cast<unsigned long long>(base32.cycles));
  // The same signed manifest twice: as a raw signature, and with its image (same scalars).
  const SignedImage largest = MakeSignedImage(k, BSL_MANIFEST_MAX_IMAGE, 9);
  const uint8_t* m = largest.partition.data() + BSL_MANIFEST_MAX_IMAGE;
  const Figures sig = Measure("signature over a manifest (64 B)",
                              Request(1, k.pub.data(), m + BSL_MANIFEST_SIGNATURE_OFFSET,
                                      Bytes(m, m + BSL_MANIFEST_SIGNED_LEN), BSL_MANIFEST_SIGNED_LEN),
                              {}, base);
  for (uint32_t length : {1024u, 8192u}) {
    const SignedImage s = MakeSignedImage(k, length, length);
    char what[80];
    std::snprintf(what, sizeof what, "signed image, %u B + manifest page", unsigned(length));
    Measure(what, Request(2, k.pub.data(), nullptr, {}, s.signedLength), s.partition, base);
  }
  char what[80];
  std::snprintf(what, sizeof what, "signed image, %u B + manifest page", unsigned(BSL_MANIFEST_MAX_IMAGE));
  const Figures whole = Measure(what, Request(2, k.pub.data(), nullptr, {}, largest.signedLength), largest.partition, base);
  // A board that keeps its key prepared (decoded once, at provisioning) skips the square root.
  std::snprintf(what, sizeof what, "the same, key prepared");
  const Figures full = Measure(what, Request(4, k.pub.data(), nullptr, {}, largest.signedLength), largest.partition, base);
  std::printf("preparing the key (decoding A) inside each verify costs %.0f cycles at 32 MHz\n",
              double(whole.at32) - double(full.at32));
  const double hash32 = double(whole.at32 - sig.at32), hash8 = double(whole.at8 - sig.at8);
  std::printf("SHA-256 of the image: %.0f cycles/B at 32 MHz, %.0f at 8 MHz (%.1f ms per KB at 32 MHz)\n",
              hash32 / BSL_MANIFEST_MAX_IMAGE, hash8 / BSL_MANIFEST_MAX_IMAGE,
              hash32 / (BSL_MANIFEST_MAX_IMAGE / 1024.0) / 32e3);
  std::printf("largest image, key prepared: %.1f ms at 32 MHz with the flash wait state on every fetch (%s the 300 ms "
              "goal), %.1f ms at 32 MHz without it (%s; the chip's prefetch hides most of it), %.1f ms at 8 MHz\n",
              full.at32 / 32e3, full.at32 / 32e3 <= 300 ? "meets" : "misses", full.at8 / 32e3,
              full.at8 / 32e3 <= 300 ? "meets" : "misses", full.at8 / 8e3);
  std::printf("working memory (Ed25519Work, caller's .bss) %zu B\n", sizeof(xmc_crypto::Ed25519Work));
  const std::string lib = std::string(XFU_FIRMWARE_DIR) + "/libxmc_crypto_fw.a";
  const std::string cmd = "arm-none-eabi-size -t " + lib + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char line[256];
  unsigned text = 0;
  while (p && fgets(line, sizeof line, p.get())) {
    if (std::strstr(line, "(TOTALS)")) std::sscanf(line, "%u", &text);
  }
  std::printf("code size (SHA-512, SHA-256, Ed25519, image check; -Os, M0): %u B of flash\n", text);
  // What runs from SRAM: the copies' sizes, absolute symbols of the probe's link.
  const std::string nm = "arm-none-eabi-nm " + std::string(XFU_FIRMWARE_DIR) + "/verify-probe.elf 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> n(popen(nm.c_str(), "r"), pclose);
  unsigned kernels = 0, sha = 0;
  while (n && fgets(line, sizeof line, n.get())) {
    unsigned v = 0;
    char name[128];
    if (std::sscanf(line, "%x %*s %127s", &v, name) != 2) continue;
    if (std::strcmp(name, "xmc_kernels_size") == 0) kernels = v;
    if (std::strcmp(name, "xmc_sha256_code_size") == 0) sha = v;
  }
  std::printf("copied to SRAM before they run: field kernels %u B (at 0x%08X), SHA-256's compression %u B (at 0x%08X)\n",
              kernels, 0x20003800u, sha, 0x20001400u);
}

}  // namespace
}  // namespace cryptotest
