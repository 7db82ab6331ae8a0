// Shared rig for the firmware tests: the real cross-built images on the
// emulator bench, with the scripted SPI doubles in place of the other chip.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bsl_image.h"
#include "bsl_protocol.h"
#include "ostrel_timing.h"
#include "twin/bench/bench.h"

namespace fwtest {

using twin::bench::Bench;
using twin::bench::BenchOptions;
using twin::bench::Chip;
using twin::bench::kPsPerMs;
using twin::bench::kPsPerUs;
using twin::bench::Ps;

inline std::string ImagePath(const std::string& name) { return std::string(XFU_FIRMWARE_DIR) + "/" + name; }

inline std::vector<uint8_t> ReadImage(const std::string& name) {
  std::ifstream f(ImagePath(name), std::ios::binary);
  if (!f) ADD_FAILURE() << "cannot read " << ImagePath(name) << ": build the firmware first (make firmware)";
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void LoadHex(Bench& b, Chip& chip, const std::string& name) {
  std::string error;
  ASSERT_TRUE(b.loadHex(chip, ImagePath(name), error)) << error << " (build the firmware first: make firmware)";
}

// Every test ends with no emulator gap and no firmware error on any chip.
inline void ExpectClean(const Bench& b) {
  EXPECT_EQ(b.emulatorGaps(), 0u);
  EXPECT_EQ(b.firmwareErrors(), 0u);
  for (const auto& m : b.diagnostics()) ADD_FAILURE() << m;
}

constexpr uint32_t kP1 = 0x10004000, kP2 = 0x10008000, kTable1 = 0x1000C000, kTable2 = 0x1000C100,
                   kStatusPage = 0x1000D000, kStore = 0x10012000, kFlasherRam = 0x20002000;
constexpr unsigned kUsicIrq = 9;

inline uint32_t Peek(Chip& c, uint32_t addr) {
  uint32_t v = 0;
  EXPECT_TRUE(c.peek32(addr, v)) << std::hex << addr;
  return v;
}
inline uint8_t FlashByte(Chip& c, uint32_t addr) { return c.flash()[addr - twin::xmc1300::kFlashBase]; }
// The status area's state page as the start-up stage reads it, and its byte 0.
inline const uint8_t* State(Chip& c) {
  return bsl_status_current(c.flash().data() + (BSL_STATUS_AREA_ADDR - twin::xmc1300::kFlashBase));
}
inline uint8_t StatusByte(Chip& c) { return State(c)[0]; }
inline bool InStatusArea(uint32_t addr) {
  return addr >= BSL_STATUS_AREA_ADDR && addr < BSL_STATUS_AREA_ADDR + BSL_STATUS_AREA_LEN;
}

// Blocks as the host sends them.
inline std::vector<uint8_t> Header(uint8_t mode, uint32_t value) {
  std::vector<uint8_t> h(BSL_HEADER_LEN);
  bsl_build_header(h.data(), mode, value);
  return h;
}
inline std::vector<uint8_t> Select(uint8_t partition) {
  return Header(BSL_MODE_SELECT_PARTITION, bsl_select_value(partition));
}
inline std::vector<uint8_t> Program(uint32_t address) { return Header(BSL_MODE_PROGRAM, address); }
inline std::vector<uint8_t> Eot() {
  std::vector<uint8_t> e(BSL_HEADER_LEN);
  bsl_build_eot(e.data());
  return e;
}
inline std::vector<uint8_t> Frame1(const uint8_t* page) {
  std::vector<uint8_t> f(BSL_FRAME_LEN);
  bsl_build_frame1(f.data(), page, BSL_DATA_TAG);
  return f;
}
inline std::vector<uint8_t> Frame2(const uint8_t* page) {
  std::vector<uint8_t> f(BSL_FRAME_LEN);
  bsl_build_frame2(f.data(), page);
  return f;
}

// The target alone, driven by the scripted master with the gateway's timing.
class TargetRig {
 public:
  explicit TargetRig(uint16_t adc = 2048) : TargetRig(WithAdc(adc)) {}
  explicit TargetRig(BenchOptions o) {
    o.mode = BenchOptions::Mode::TargetOnly;
    bench_ = std::make_unique<Bench>(o);
    auto& m = bench_->spiMaster();
    m.gap = OSTREL_REPLY_GAP_US * kPsPerUs;
    // Bytes arrive faster than the UART's 521 us per character, but with room
    // for the flasher's per-byte work.
    m.pairGap = 50 * kPsPerUs;
  }
  Bench& bench() { return *bench_; }
  Chip& target() { return bench_->target(); }

  // A fresh target: start-up stage, lumiqo1 in partition 1, tables, status 1, sarnet in the store.
  void Provision() { LoadHex(*bench_, target(), "target-provision-nokey.hex"); }

  // Boots and waits until the application listens for the start byte.
  bool BootToListener() {
    bench_->powerOn();
    return bench_->runUntil([&] { return target().cpu().irqEnabled(kUsicIrq); }, 50 * kPsPerMs, 10 * kPsPerUs);
  }

  // The start byte as a freshly reset gateway sends it (one transfer; pair:
  // as a gateway that was not reset relays it), then the host's 2 ms pause.
  void SendStart(bool pair = false) {
    if (pair)
      bench_->spiMaster().sendByte(BSL_START_BYTE);
    else
      bench_->spiMaster().transfer(BSL_START_BYTE);
    bench_->spiMaster().pause(2 * kPsPerMs);
    RunToIdle(50 * kPsPerMs);
  }
  bool InFlasher() { return target().cpu().ipsr() == 16 + kUsicIrq && Bench::imageAt(target().cpu().reg(15)) == "SRAM"; }

  bool RunToIdle(Ps timeout) {
    auto& m = bench_->spiMaster();
    bench_->startMaster();
    return bench_->runUntil([&] { return m.idle(); }, timeout, 20 * kPsPerUs);
  }

  // How the rig fetches a final reply after 0xBB/0xCC: as the landed gateway
  // (fixed wait, third transfer carrying the block's last byte) or as a
  // polling one (a 0xFF transfer every pollEvery until one answers otherwise).
  bool polling = false;
  Ps pollEvery = 1 * kPsPerMs;

  // Relays one block as the gateway does and returns what the gateway would
  // forward to the PC. answers() holds the transfer-2 answer of every byte,
  // firstAnswers() the transfer-1 one, fetch() the frame that took the final reply.
  std::vector<uint8_t> Relay(const std::vector<uint8_t>& block) {
    auto& m = bench_->spiMaster();
    size_t first = m.answers.size();
    size_t firstFrame = m.frames.size();
    for (uint8_t b : block) m.sendByte(b);
    EXPECT_TRUE(RunToIdle(100 * kPsPerMs)) << "master did not finish the block";
    answers_.assign(m.answers.begin() + long(first), m.answers.end());
    firstAnswers_.clear();
    for (size_t i = 0; i < answers_.size(); ++i) firstAnswers_.push_back(m.frames[firstFrame + 2 * i].miso);
    std::vector<uint8_t> forwarded;
    for (size_t i = 0; i < answers_.size(); ++i) {
      uint8_t r = answers_[i];
      if (r == BSL_BYTE_OK) continue;
      if (r == BSL_PROGRAM_PENDING || r == BSL_ERASE_PENDING) {
        EXPECT_EQ(i + 1, answers_.size()) << "pending reply in the middle of a block, byte " << i;
        forwarded.push_back(FetchFinal(r, block.back()));
        continue;
      }
      forwarded.push_back(r);
    }
    // The host reads the reply before it writes the next block.
    m.pause(600 * kPsPerUs);
    RunToIdle(10 * kPsPerMs);
    return forwarded;
  }
  const std::vector<uint8_t>& answers() const { return answers_; }
  const std::vector<uint8_t>& firstAnswers() const { return firstAnswers_; }
  const twin::bench::ScriptedSpiMaster::Frame& fetch() const { return fetch_; }

  uint8_t FetchFinal(uint8_t pending, uint8_t last) {
    auto& m = bench_->spiMaster();
    if (!polling) {
      m.pause((pending == BSL_ERASE_PENDING ? OSTREL_ERASE_WAIT_MS : OSTREL_PROGRAM_WAIT_MS) * kPsPerMs);
      m.transfer(last);
      EXPECT_TRUE(RunToIdle(2000 * kPsPerMs));
      fetch_ = m.frames.back();
      return fetch_.miso;
    }
    const Ps bound = (pending == BSL_ERASE_PENDING ? BSL_ERASE_BOUND_MS : BSL_PROGRAM_BOUND_MS) * kPsPerMs;
    for (Ps waited = 0; waited < bound; waited += pollEvery) {
      m.pause(pollEvery);
      m.transfer(BSL_POLL_BYTE);
      EXPECT_TRUE(RunToIdle(pollEvery + 50 * kPsPerMs));
      fetch_ = m.frames.back();
      if (fetch_.miso != BSL_POLL_BYTE) return fetch_.miso;
    }
    ADD_FAILURE() << "no final reply within " << bound / kPsPerMs << " ms of polling";
    return BSL_ERR_TIMEOUT;
  }

  // One data block (two frames, each relayed as the host sends it).
  std::vector<uint8_t> RelayPage(const uint8_t* page) {
    std::vector<uint8_t> r = Relay(Frame1(page));
    std::vector<uint8_t> r2 = Relay(Frame2(page));
    r.insert(r.end(), r2.begin(), r2.end());
    return r;
  }

 private:
  static BenchOptions WithAdc(uint16_t adc) {
    BenchOptions o;
    o.adc = adc;
    return o;
  }
  std::unique_ptr<Bench> bench_;
  std::vector<uint8_t> answers_, firstAnswers_;
  twin::bench::ScriptedSpiMaster::Frame fetch_{};
};

}  // namespace fwtest
