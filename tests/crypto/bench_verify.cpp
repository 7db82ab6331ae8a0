// bench-verify: what our Ed25519 verifier costs on the M0 (verify-probe on the emulated chip;
// figures, not pass/fail): cycles from reset to the verdict, minus those of a request refused at
// once, for the signature over a manifest alone and for whole signed images up to the largest a
// partition takes; the time at the start-up stage's 8 MHz and at 32 MHz; stack, working memory
// and code size. The probe runs at 32 MHz, flash wait states included, so the 8 MHz time (which
// has none) is an upper bound.
#include <cstdio>
#include <memory>

#include "probe_rig.h"
#include "xmc_crypto/ed25519.h"

namespace cryptotest {
namespace {

void Print(const char* what, const ProbeRun& run, uint64_t base) {
  const double c = double(run.cycles - base);
  std::printf("%-44s %10.0f cycles  %7.1f ms at 8 MHz  %6.1f ms at 32 MHz  stack %u B\n", what, c, c / 8e3, c / 32e3,
              unsigned(run.stackUsed));
}

TEST(BenchVerify, Figures) {
  const KeyPair k = NewKey();
  const SignedImage small = MakeSignedImage(k, 256, 1);
  Bytes unsignedPartition = small.partition;
  unsignedPartition[256] = 0;  // no magic: refused before any arithmetic
  const ProbeRun base = RunProbe(Request(2, k.pub.data(), nullptr, {}, small.signedLength), unsignedPartition);
  ASSERT_TRUE(base.exited);
  std::printf("verify-probe at %.0f MHz; baseline (start-up and a refused request) %llu cycles\n", base.mclkHz / 1e6,
              static_cast<unsigned long long>(base.cycles));
  const Bytes manifest(small.partition.begin() + 256, small.partition.begin() + 256 + BSL_MANIFEST_SIGNED_LEN);
  const ProbeRun sig = RunProbe(Request(1, k.pub.data(), small.partition.data() + 256 + BSL_MANIFEST_SIGNATURE_OFFSET,
                                        manifest, BSL_MANIFEST_SIGNED_LEN));
  ASSERT_EQ(sig.status, 0);
  Print("signature over a manifest (64 B)", sig, base.cycles);
  uint64_t full = 0, hashOnly = 0;
  for (uint32_t length : {1024u, 4096u, 8192u, BSL_MANIFEST_MAX_IMAGE}) {
    const SignedImage s = MakeSignedImage(k, length, length);
    const ProbeRun run = RunProbe(Request(2, k.pub.data(), nullptr, {}, s.signedLength), s.partition);
    ASSERT_EQ(run.status, 0) << length;
    char what[80];
    std::snprintf(what, sizeof what, "signed image, %u B + manifest page", unsigned(length));
    Print(what, run, base.cycles);
    full = run.cycles - base.cycles;
    hashOnly = full - (sig.cycles - base.cycles);
  }
  std::printf("SHA-256 of the image: about %.0f cycles/B (%.1f ms per KB at 32 MHz)\n",
              double(hashOnly) / BSL_MANIFEST_MAX_IMAGE, double(hashOnly) / (BSL_MANIFEST_MAX_IMAGE / 1024.0) / 32e3);
  std::printf("largest image: %.1f ms at 32 MHz against the 300 ms goal (%s)\n", double(full) / 32e3,
              double(full) / 32e3 <= 300 ? "met" : "NOT met");
  std::printf("working memory (Ed25519Work, caller's .bss) %zu B\n", sizeof(xmc_crypto::Ed25519Work));
  const std::string lib = std::string(XFU_FIRMWARE_DIR) + "/libxmc_crypto_fw.a";
  const std::string cmd = "arm-none-eabi-size -t " + lib + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char line[256];
  unsigned text = 0;
  while (p && fgets(line, sizeof line, p.get())) {
    if (std::strstr(line, "(TOTALS)")) std::sscanf(line, "%u", &text);
  }
  std::printf("code size (SHA-512, SHA-256, Ed25519, image check; -Os, M0): %u B of flash (the start-up stage's area is 12288 B, 792 B used today)\n",
              text);
}

}  // namespace
}  // namespace cryptotest
