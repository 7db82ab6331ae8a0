// verify-probe (crypto/probe) on the emulated chip: a request in flash, the verdict from its exit
// status, the cycles it took and how much of the 1 KB stack it used. Shared by verify_twin_test
// and bench-verify.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bsl_manifest.h"
#include "openssl_ref.h"
#include "twin/xmc1300/chip.h"
#include "xmc_crypto/ed25519.h"

namespace cryptotest {

using twin::xmc1300::Chip;
using twin::xmc1300::kPsPerMs;

constexpr uint32_t kProbeBase = 0x10001000, kRequest = 0x1000E000, kPreparedKey = 0x1000E800,
                   kPartition2 = 0x10008000;
constexpr uint32_t kStackBottom = 0x20000144, kStackTop = 0x20000548;  // memory_map.h's stack area

struct ProbeRun {
  bool exited = false;
  int status = -1;
  uint64_t cycles = 0;
  uint32_t mclkHz = 0;
  uint32_t stackUsed = 0;
  std::string output;
};

inline const std::vector<uint8_t>& ProbeImage() {
  static const std::vector<uint8_t> image = [] {
    const std::string path = std::string(XFU_FIRMWARE_DIR) + "/verify-probe.bin";
    std::ifstream f(path, std::ios::binary);
    if (!f) ADD_FAILURE() << "cannot read " << path << ": build the firmware first (make firmware)";
    return std::vector<uint8_t>{std::istreambuf_iterator<char>(f), {}};
  }();
  return image;
}

// kind 1: raw signature over `message`; kind 2: the signed image in `partition` (signedLength).
inline Bytes Request(uint32_t kind, const uint8_t pub[32], const uint8_t sig[64], const Bytes& message,
                     uint32_t length) {
  Bytes q(108 + message.size());
  const uint32_t words[3] = {0x51525056u, kind, length};
  std::memcpy(q.data(), words, 12);  // the host and the M0 are both little-endian
  std::memcpy(q.data() + 12, pub, 32);
  if (sig) std::memcpy(q.data() + 44, sig, 64);
  if (!message.empty()) std::memcpy(q.data() + 108, message.data(), message.size());
  return q;
}

// Kinds 3 and 4 (raw, image) take the key as the host's ed25519_key_prepare leaves it; the M0's
// layout of Ed25519Key is the host's (bytes, then 32-bit words, little-endian).
inline void LoadProbe(Chip& chip, const Bytes& request, const Bytes& partition) {
  const auto& image = ProbeImage();
  chip.loadFlash(kProbeBase, image.data(), image.size());
  chip.loadFlash(kRequest, request.data(), request.size());
  xmc_crypto::Ed25519Key key{};
  if (xmc_crypto::ed25519_key_prepare(request.data() + 12, key) == xmc_crypto::Ed25519Result::Ok)
    chip.loadFlash(kPreparedKey, reinterpret_cast<const uint8_t*>(&key), sizeof key);
  if (!partition.empty()) chip.loadFlash(kPartition2, partition.data(), partition.size());
  chip.powerOn();
  std::memset(chip.sram() + (kStackBottom - 0x20000000), 0xA5, kStackTop - kStackBottom);
}

// Runs in 50 ms slices until the probe exits; the chip keeps the exit's exact cycle.
// `noWaitStates`: flash without the wait state the chip needs above 16 MHz, so the cycles are
// those of the start-up stage's 8 MHz (the probe itself runs at 32 MHz).
inline ProbeRun RunProbe(const Bytes& request, const Bytes& partition = {}, bool noWaitStates = false) {
  twin::xmc1300::ChipParams params;
  if (noWaitStates) params.flashWaitStates = 0;
  const twin::xmc1300::Ps slice = 50 * kPsPerMs;
  Chip chip("target", params);
  LoadProbe(chip, request, partition);
  const uint64_t start = chip.cpu().cycles();
  for (int slices = 0; slices < 200 && chip.state() == Chip::State::Running; ++slices) chip.runUntil(chip.now() + slice);
  ProbeRun r;
  r.exited = chip.state() == Chip::State::Exited;
  r.status = chip.exitStatus();
  r.cycles = r.exited ? chip.exitCycles() - start : chip.cpu().cycles() - start;
  r.mclkHz = chip.mclkHz();
  r.output = chip.semihostOutput();
  const uint8_t* s = chip.sram() + (kStackBottom - 0x20000000);
  uint32_t untouched = 0;
  while (untouched < kStackTop - kStackBottom && s[untouched] == 0xA5) ++untouched;
  r.stackUsed = (kStackTop - kStackBottom) - untouched;
  return r;
}

// A signed image of `imageLength` bytes (header words for partition 2, then random bytes) in a
// 16 KB partition, signed as xmc-image signs, independently of it: OpenSSL's SHA-256, SHA-512
// (key id) and Ed25519.
struct SignedImage {
  Bytes partition;
  uint32_t signedLength = 0;
};

inline SignedImage MakeSignedImage(const KeyPair& k, uint32_t imageLength, uint32_t seed) {
  SignedImage s;
  s.partition.assign(BSL_PARTITION_SIZE, 0);
  uint32_t x = seed;
  for (uint32_t i = 0; i < imageLength; ++i) s.partition[i] = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  const uint32_t header[2] = {0x20000548u, kPartition2 + 0x19};
  std::memcpy(s.partition.data(), header, 8);
  s.signedLength = SignInPlace(k, s.partition, imageLength, 3);
  return s;
}

}  // namespace cryptotest
