// The whole system in one process: the real gateway and target images on the
// emulator bench, driven by halvex's own download code through a SerialLink
// that runs the bench in virtual time. Shared by the system tests and
// bench-update.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bsl_image.h"
#include "bsl_protocol.h"
#include "halvex/bsl.h"
#include "halvex/link.h"
#include "halvex/session.h"
#include "twin/bench/bench.h"
#include "twin/xmc1300/hex.h"

namespace systest {

using twin::bench::Bench;
using twin::bench::BenchOptions;
using twin::bench::Chip;
using twin::bench::kPsPerMs;
using twin::bench::kPsPerUs;
using twin::bench::LogEntry;
using twin::bench::Ps;

constexpr uint32_t kFlashBase = 0x10000000;
constexpr uint32_t kStatusPage = BSL_STATUS_AREA_ADDR;
inline bool InStatusArea(uint32_t addr) {
  return addr >= BSL_STATUS_AREA_ADDR && addr < BSL_STATUS_AREA_ADDR + BSL_STATUS_AREA_LEN;
}
constexpr unsigned kUsicIrq = 9;
constexpr unsigned kLedPins[] = {0, 1, 6, 7, 8, 9};

inline uint32_t PartitionStart(int partition) {
  return partition == 1 ? BSL_PARTITION1_START : BSL_PARTITION2_START;
}

// The PC's serial port, as the bench sees it: writes queue bytes on the PC
// line at the bench's baud rate, a read runs the bench until the gateway has
// sent a byte or the bound has passed, a sleep runs the bench. Nothing waits
// on the wall clock. Counts the bytes in each direction for the figures.
// Opening it discards what the gateway sent before, as opening a COM port
// starts with an empty receive buffer.
class BenchLink final : public SerialLink {
 public:
  explicit BenchLink(Bench& bench) : bench_(bench) { bench_.pcRead(); }
  void Write(const uint8_t* data, size_t length) override {
    bench_.pcWrite(std::vector<uint8_t>(data, data + length));
    sent += length;
  }
  bool ReadByte(uint8_t* byte, uint32_t timeoutMs) override {
    std::vector<uint8_t> got;
    if (!bench_.pcReadBytes(1, got, Ps(timeoutMs) * kPsPerMs) || got.empty()) return false;
    *byte = got[0];
    ++received;
    return true;
  }
  void SleepMs(uint32_t ms) override { bench_.runFor(Ps(ms) * kPsPerMs); }

  uint64_t sent = 0, received = 0;

 private:
  Bench& bench_;
};

// Counts what the download driver reports, without printing.
class PageCounter final : public DownloadObserver {
 public:
  void ImageAccepted(uint32_t base, uint32_t pageCount) override {
    this->base = base;
    accepted = pageCount;
  }
  void PageStarting(uint32_t, uint32_t, uint32_t) override {}
  void PageDone(uint32_t, uint32_t, uint32_t) override { ++done; }
  void Finished() override { finished = true; }
  void FileRefused(const char* why) override { refused = why; }

  uint32_t base = 0, accepted = 0, done = 0;
  bool finished = false;
  std::string refused;
};

// What one update through the in-process link gave.
struct UpdateResult {
  uint32_t handshake = 0;  // BSL_Init
  uint32_t download = 0;   // BSL_DownloadHexFile (the last attempt)
  Ps start = 0, end = 0;   // virtual time from the start byte to the end block's reply
  uint64_t sent = 0, received = 0;
  uint32_t pages = 0;
};

// The rig's answers to the session: the partition and file it was given, and
// the retry it was told to make.
struct RigFrontEnd final : UpdateFrontEnd {
  RigFrontEnd(uint8_t partition, std::string hex, uint8_t retryPartition, std::string retryHex)
      : partition(partition), hex(std::move(hex)), retryPartition(retryPartition), retryHex(std::move(retryHex)) {}
  uint32_t Plan(UpdatePlan* plan) override {
    plan->partition = partition;
    plan->hexPath = hex.c_str();
    return 0;
  }
  uint32_t PartitionInUse(UpdatePlan* plan, uint32_t refusal) override {
    if (retryPartition == 0 || retried) return refusal;
    retried = true;
    plan->partition = retryPartition;
    plan->hexPath = retryHex.c_str();
    return 0;
  }
  uint8_t partition;
  std::string hex;
  uint8_t retryPartition;
  std::string retryHex;
  bool retried = false;
};

// Both chips provisioned as in the field: the gateway with ostrel, the target
// with the start-up stage, lumiqo1 in partition 1, the tables, status page 1
// and sarnet in the store.
class SystemRig {
 public:
  explicit SystemRig(const std::string& firmwareDir, BenchOptions options = DefaultOptions()) : dir_(firmwareDir) {
    bench_ = std::make_unique<Bench>(options);
  }
  // The running light at its fastest (analog input 0), so its steps come quickly.
  static BenchOptions DefaultOptions() {
    BenchOptions o;
    o.adc = 0;
    return o;
  }

  // Loads the provisioning images and powers both chips on. False with a
  // message when an image is missing.
  // `keyed`: the target with the development key (target-provision.hex), which starts signed
  // images only; else a board without a key.
  bool Provision(std::string& error, bool keyed = false) {
    if (!bench_->loadHex(bench_->gateway(), dir_ + "/gateway-provision.hex", error)) return false;
    if (!bench_->loadHex(bench_->target(), dir_ + (keyed ? "/target-provision.hex" : "/target-provision-nokey.hex"),
                         error))
      return false;
    bench_->powerOn();
    return WaitListening(error);
  }

  // Until the target's application has armed its SPI interrupt (it takes the
  // start byte from then on) and the gateway has had time for its set-up.
  bool WaitListening(std::string& error) {
    const bool up = bench_->runUntil([&] { return target().cpu().irqEnabled(kUsicIrq); }, 500 * kPsPerMs,
                                     100 * kPsPerUs);
    if (!up) {
      error = "the target never armed its SPI interrupt: " + bench_->statusLine();
      return false;
    }
    bench_->runFor(20 * kPsPerMs);
    return true;
  }

  // The gateway treats ']' specially only as its first byte after a reset, so
  // every new update starts with a gateway reset (the reset button on a desk).
  void ResetGateway() {
    bench_->gateway().systemReset();
    bench_->runFor(20 * kPsPerMs);
  }

  // One run of halvex's update session, the one the console program runs:
  // handshake, download, its retries and the hand-back; with retryPartition
  // set, a refusal of the running partition (0xE8) is answered by a second
  // attempt with that partition and retryHex on the same link.
  UpdateResult Update(int partition, const std::string& hex, uint32_t pagePauseMs, int retryPartition = 0,
                      const std::string& retryHex = "") {
    UpdateResult r;
    BenchLink link(*bench_);
    TComPort port;
    port.link = &link;
    port.readTimeoutMs = readTimeoutMs;
    PageCounter counter;
    RigFrontEnd frontEnd{uint8_t(partition), hex, uint8_t(retryPartition), retryHex};
    UpdateSettings settings;
    settings.pagePauseMs = pagePauseMs;
    settings.observer = &counter;
    r.start = bench_->now();
    const UpdateOutcome o = RunUpdateSession(std::move(port), settings, frontEnd);
    if (o.step == SessionStep::Handshake && o.restarts == 0) {
      r.handshake = o.result;
    } else {
      r.download = o.result;
    }
    firstAttempt = o.firstRefusal;
    if (o.handedBack) handBack = o.handBack;
    r.end = bench_->now();
    r.sent = link.sent;
    r.received = link.received;
    r.pages = counter.done;
    refusal = counter.refused;
    return r;
  }

  // Runs until the target executes in the given partition and its running
  // light has stepped at least `steps` times there.
  bool WaitRunningLight(int partition, unsigned steps, Ps timeout) {
    const std::string where = "partition " + std::to_string(partition);
    const Ps limit = bench_->now() + timeout;
    if (!bench_->runUntil([&] { return Bench::imageAt(target().cpu().reg(15)) == where; }, timeout, 100 * kPsPerUs))
      return false;
    uint32_t last = Leds();
    unsigned seen = 0;
    while (seen < steps) {
      if (bench_->now() >= limit) return false;
      bench_->runFor(1 * kPsPerMs);
      const uint32_t now = Leds();
      if (now != last) ++seen;
      last = now;
    }
    // Still there: sampled over a while, as a 1 ms step can land on the SysTick handler's
    // veneer (SRAM) every time.
    return bench_->runUntil([&] { return Bench::imageAt(target().cpu().reg(15)) == where; }, 2 * kPsPerMs,
                            7 * kPsPerUs);
  }

  uint32_t Leds() {
    uint32_t v = 0;
    for (unsigned p : kLedPins) v |= uint32_t(target().port(0).level(p)) << p;
    return v;
  }

  // The status area's state page as the start-up stage reads it, and its byte 0.
  std::vector<uint8_t> State() {
    const std::vector<uint8_t> area = FlashAt(kStatusPage, BSL_STATUS_AREA_LEN);
    const uint8_t* s = bsl_status_current(area.data());
    return std::vector<uint8_t>(s, s + BSL_STATUS_PAGE_LEN);
  }
  uint8_t StatusByte() { return State()[0]; }
  std::vector<uint8_t> FlashAt(uint32_t addr, size_t n) {
    const auto& f = target().flash();
    const size_t off = addr - kFlashBase;
    return std::vector<uint8_t>(f.begin() + long(off), f.begin() + long(off + n));
  }
  std::vector<uint8_t> Partition(int p) { return FlashAt(PartitionStart(p), BSL_PARTITION_SIZE); }

  Bench& bench() { return *bench_; }
  Chip& target() { return bench_->target(); }
  Chip& gateway() { return bench_->gateway(); }
  const std::string& dir() const { return dir_; }

  uint32_t readTimeoutMs = HALVEX_DEFAULT_READ_TIMEOUT_MS;
  uint32_t firstAttempt = 0;  // result of the refused first attempt of Update(.., retryPartition)
  std::string refusal;        // why the host refused the file, if it did
  THandBack handBack = THandBack::Restarted;  // the hand-back after a failed download, if there was one

 private:
  std::string dir_;
  std::unique_ptr<Bench> bench_;
};

// The partition as an independent HEX reader says it must be after an update:
// the image's bytes, zeros in holes up to the end of its last page (the host
// sends whole pages), after that what `before` held there (the flasher erases
// only the image's pages), or erased flash without it.
inline bool ExpectedPartition(const std::string& hexPath, int partition, std::vector<uint8_t>& out,
                              uint32_t& pages, std::string& error, const std::vector<uint8_t>* before = nullptr) {
  twin::xmc1300::HexImage image;
  if (!twin::xmc1300::readIntelHexFile(hexPath, image, error)) return false;
  const uint32_t base = PartitionStart(partition);
  out.assign(BSL_PARTITION_SIZE, 0xFF);
  uint32_t top = base;
  for (const auto& [addr, bytes] : image.segments) {
    if (addr < base || addr + bytes.size() > base + BSL_PARTITION_SIZE) {
      error = hexPath + ": data outside partition " + std::to_string(partition);
      return false;
    }
    top = std::max<uint32_t>(top, addr + uint32_t(bytes.size()));
  }
  pages = (top - base + BSL_PAGE_LEN - 1) / BSL_PAGE_LEN;
  if (before != nullptr && before->size() == out.size()) out = *before;
  std::fill(out.begin(), out.begin() + long(pages * BSL_PAGE_LEN), 0x00);
  for (const auto& [addr, bytes] : image.segments) std::copy(bytes.begin(), bytes.end(), out.begin() + (addr - base));
  return true;
}

// Where the flash operations of the target fall relative to the SPI link:
// every operation must be over before the gateway clocks its next frame that
// carries a host byte (a polling gateway's polls and fetches carry 0xFF or
// BSL_READY_POLL_BYTE and may come while the flash is busy; the landed
// gateway's fetch comes after its fixed wait). Returns the smallest margin seen between the end of an
// operation and that frame, or a negative value when one came while the flash
// was busy.
inline double SmallestFlashMarginMs(const Bench& bench, const std::vector<twin::xmc1300::FlashOp>& ops,
                                    size_t firstOp, uint32_t* overlaps = nullptr) {
  double smallest = 1e300;
  uint32_t bad = 0;
  const auto& log = bench.log();
  for (size_t i = firstOp; i < ops.size(); ++i) {
    const auto& op = ops[i];
    // First SPI frame that starts at or after the operation's start.
    auto it = std::find_if(log.begin(), log.end(),
                           [&](const LogEntry& e) {
                             return e.kind == LogEntry::SpiFrame && e.start >= op.start && e.mosi != BSL_POLL_BYTE &&
                                    e.mosi != BSL_READY_POLL_BYTE;
                           });
    if (it == log.end()) continue;  // e.g. the status page write: nothing follows on the link
    const double margin = (double(it->start) - double(op.end)) / double(kPsPerMs);
    if (margin < 0) ++bad;
    smallest = std::min(smallest, margin);
  }
  if (overlaps) *overlaps = bad;
  return smallest;
}

}  // namespace systest
