// Figures of the host loader: how fast the HEX reader is, what a full 16 KB
// partition costs on the wire, how long the download takes at 19200 Bd
// with the dialogue's page pause and with option mode's default of none, and
// what finding a target through a gateway that was not reset and handing it
// back cost.
// The link here acknowledges everything at once and keeps virtual time.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "bsl_protocol.h"
#include "halvex/bsl.h"
#include "halvex/hex.h"

namespace {

class CountingLink final : public SerialLink {
 public:
  void Write(const uint8_t*, size_t length) override { written += length; }
  bool ReadByte(uint8_t* byte, uint32_t) override {
    ++reads;
    *byte = awaitingHandshake ? BSL_START_BYTE : BSL_ACK;
    awaitingHandshake = false;
    return true;
  }
  void SleepMs(uint32_t ms) override { sleptMs += ms; }
  size_t written = 0;
  size_t reads = 0;
  uint64_t sleptMs = 0;
  bool awaitingHandshake = true;
};

class Silent final : public DownloadObserver {
 public:
  void PageStarting(uint32_t, uint32_t, uint32_t) override {}
  void PageDone(uint32_t, uint32_t, uint32_t) override {}
  void Finished() override {}
  void FileRefused(const char* why) override { std::fprintf(stderr, "refused: %s\n", why); }
};

// A board in virtual time for the session figures: the line costs 10 bit
// times per byte at 19200 Bd, a read without a byte costs its whole bound.
// `answers` are what each ']' gets back, in turn; an end block gets 0x55.
class SessionLink final : public SerialLink {
 public:
  explicit SessionLink(std::vector<std::vector<uint8_t>> answers) : answers_(std::move(answers)) {}
  void Write(const uint8_t* data, size_t length) override {
    ms += length * 10000.0 / 19200.0;
    if (length == 1 && data[0] == BSL_START_BYTE && next_ < answers_.size()) {
      for (uint8_t b : answers_[next_]) queue_.push_back(b);
      ++next_;
    } else if (length == BSL_HEADER_LEN && data[0] == BSL_BLOCK_EOT) {
      queue_.push_back(BSL_ACK);
    }
  }
  bool ReadByte(uint8_t* byte, uint32_t timeoutMs) override {
    if (queue_.empty()) {
      ms += timeoutMs;
      return false;
    }
    ms += 10000.0 / 19200.0;
    *byte = queue_.front();
    queue_.erase(queue_.begin());
    return true;
  }
  void SleepMs(uint32_t t) override { ms += t; }
  double ms = 0;

 private:
  std::vector<std::vector<uint8_t>> answers_;
  size_t next_ = 0;
  std::vector<uint8_t> queue_;
};

}  // namespace

int main() {
  const std::string text = MakeHex(BSL_PARTITION1_START, AppImage(BSL_PARTITION1_START, BSL_PARTITION_SIZE, 1), 16);
  auto image = std::make_unique<HexImage>();
  HexProblem problem;
  const int rounds = 200;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) HEX_ParseImage(text.data(), text.size(), 1, image.get(), &problem);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("HEX reader: %.1f MB/s (%zu-byte file of a full partition, %.2f ms each)\n",
              rounds * text.size() / s / 1e6, text.size(), s / rounds * 1e3);

  TempDir dir;
  const std::string path = dir.Write("full.hex", text);
  for (uint32_t pause : {1000u, 0u}) {
    CountingLink link;
    TComPort port;
    port.link = &link;
    Silent quiet;
    TDownloadOptions options{};
    options.showProgress = 1;
    options.partition = 1;
    options.interfaceNo = 1;
    options.hexPath = path.c_str();
    options.pagePauseMs = pause;
    options.observer = &quiet;
    if (BSL_Init(&port) != 0 || BSL_DownloadHexFile(&port, options) != 0) {
      std::printf("download failed\n");
      return 1;
    }
    const double lineS = link.written * 10.0 / 19200.0;  // 8N1: 10 bit times a byte
    std::printf(
        "full partition, page pause %4u ms: %zu bytes on the wire, %zu replies, %.2f s of host pauses, "
        "%.1f s of line time at 19200 Bd, >= %.1f s in all\n",
        pause, link.written, link.reads, link.sleptMs / 1000.0, lineS, lineS + link.sleptMs / 1000.0);
  }

  // What finding the target and handing it back cost (virtual time).
  struct {
    const char* name;
    std::vector<std::vector<uint8_t>> answers;
    bool handBack;
  } sessions[] = {
      {"handshake, gateway reset", {{BSL_START_BYTE}}, false},
      {"handshake, gateway not reset, application running", {{0xFF}, {BSL_START_BYTE}}, false},
      {"handshake, stray bytes then ']'", {{0x00, 0xFF, 0xAA, BSL_START_BYTE}}, false},
      {"hand-back to the application", {{BSL_START_BYTE}, {BSL_START_BYTE}}, true},
  };
  for (auto& c : sessions) {
    SessionLink link(c.answers);
    TComPort port;
    port.link = &link;
    const bool ok = BSL_Init(&port) == 0;
    const double handshakeMs = link.ms;
    if (c.handBack) {
      const bool back = ok && BSL_HandBack(&port) == THandBack::Restarted;
      std::printf("%s: %s, %.0f ms after the session ended\n", c.name, back ? "restarted" : "FAILED",
                  link.ms - handshakeMs);
    } else {
      std::printf("%s: %s in %.0f ms\n", c.name, ok ? "found" : "NOT FOUND", handshakeMs);
    }
  }
  return 0;
}
