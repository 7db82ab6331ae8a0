// Ostrel, the real gateway image, alone on the bench: the PC side through the
// in-process link, a scripted SPI slave in place of the target.
#include <ostream>
#include <algorithm>
#include <cmath>

#include "fw_bench.h"

namespace fwtest {
namespace {

using twin::bench::LogEntry;

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    BenchOptions o;
    o.mode = BenchOptions::Mode::GatewayOnly;
    bench_ = std::make_unique<Bench>(o);
    LoadHex(*bench_, gw(), "gateway-provision.hex");
    // The slave answers from a per-frame script: miso_[k] is shifted out in
    // frame k; past the end it answers 0xAA.
    auto& s = bench_->spiSlave();
    s.reply = BSL_BYTE_OK;
    s.respond = [this](uint8_t, Ps) -> std::optional<uint8_t> {
      size_t next = bench_->spiSlave().frames.size();
      return next < miso_.size() ? miso_[next] : BSL_BYTE_OK;
    };
    bench_->powerOn();
    // Set-up ends with the LED pin; the PC's first byte comes long after.
    ASSERT_TRUE(bench_->runUntil([&] { return gw().port(0).mode(0) == 0x80; }, 50 * kPsPerMs, 50 * kPsPerUs));
  }
  void TearDown() override { ExpectClean(*bench_); }

  Chip& gw() { return bench_->gateway(); }
  void Script(std::vector<uint8_t> miso) {
    miso_ = std::move(miso);
    bench_->spiSlave().reply = miso_.empty() ? BSL_BYTE_OK : miso_[0];
  }
  size_t Frames() const { return bench_->spiSlave().frames.size(); }
  bool WaitFrames(size_t n, Ps timeout = 50 * kPsPerMs) {
    return bench_->runUntil([&] { return Frames() >= n; }, timeout, 20 * kPsPerUs);
  }
  int Led() { return gw().port(0).level(0); }
  // Sends the start byte and takes the echo.
  void Start() {
    Script({BSL_BYTE_OK});
    bench_->pcWrite(BSL_START_BYTE);
    std::vector<uint8_t> echo;
    ASSERT_TRUE(bench_->pcReadBytes(1, echo, 20 * kPsPerMs));
    ASSERT_EQ(echo, std::vector<uint8_t>{BSL_START_BYTE});
    bench_->spiSlave().frames.clear();
  }

  std::unique_ptr<Bench> bench_;
  std::vector<uint8_t> miso_;
};

TEST_F(Gateway, LineSettingsAfterSetUp) {
  auto& uart = gw().usic(1);
  auto& spi = gw().usic(0);
  // 19200 Bd from the fractional divider (19200.2 Bd at 32 MHz).
  double baud = 1e12 / double(uart.bitTimePs());
  EXPECT_NEAR(baud, 19200.0, 19200.0 * 0.001);
  EXPECT_EQ(uart.uartCharBits(), 10u);  // start, 8 data, 1 stop, no parity
  // SPI master at exactly 400 kHz, 8-bit words in 8-bit frames, MSB first,
  // select output 0 active low.
  EXPECT_TRUE(spi.isSpiMaster());
  EXPECT_EQ(spi.bitTimePs(), 2500 * 1000u);
  EXPECT_EQ(spi.wordBits(), 8u);
  EXPECT_EQ(spi.frameBits(), 8u);
  EXPECT_TRUE(spi.msbFirst());
  EXPECT_TRUE(spi.selectInverted());
  EXPECT_EQ(spi.selectOutputs() & 1u, 1u);
  // Activity LED driven high, push-pull.
  EXPECT_EQ(gw().port(0).mode(0), 0x80);
  EXPECT_EQ(Led(), 1);
  EXPECT_EQ(Frames(), 0u);
}

TEST_F(Gateway, StartByteIsEchoedBeforeTheSingleTransfer) {
  Script({BSL_ACK});  // whatever the target shifts out then is not forwarded
  bench_->pcWrite(BSL_START_BYTE);
  bench_->runFor(20 * kPsPerMs);
  EXPECT_EQ(bench_->pcRead(), std::vector<uint8_t>{BSL_START_BYTE});
  ASSERT_EQ(Frames(), 1u);
  EXPECT_EQ(bench_->spiSlave().frames[0].mosi, BSL_START_BYTE);
  Ps echoStart = 0, frameStart = 0;
  for (const LogEntry& e : bench_->log()) {
    if (e.kind == LogEntry::GatewayToPc && !echoStart) echoStart = e.start;
    if (e.kind == LogEntry::SpiFrame && !frameStart) frameStart = e.start;
  }
  EXPECT_LT(echoStart, frameStart) << "the echo must be on its way before the target is clocked";
  EXPECT_EQ(bench_->spiSlave().frames[0].end - bench_->spiSlave().frames[0].start, 20 * kPsPerUs);
  EXPECT_EQ(Led(), 1);
}

TEST_F(Gateway, WrongFirstByteIsAnsweredFeAndNotPassedOn) {
  bench_->pcWrite(0x41);
  bench_->runFor(20 * kPsPerMs);
  EXPECT_EQ(bench_->pcRead(), std::vector<uint8_t>{BSL_ERR_MODE});
  EXPECT_EQ(Frames(), 0u);
  // From now on ']' is data: a transfer pair, its answer forwarded.
  Script({0x00, BSL_ACK});
  bench_->pcWrite(BSL_START_BYTE);
  ASSERT_TRUE(WaitFrames(2));
  bench_->runFor(5 * kPsPerMs);
  EXPECT_EQ(Frames(), 2u);
  EXPECT_EQ(bench_->spiSlave().frames[0].mosi, BSL_START_BYTE);
  EXPECT_EQ(bench_->spiSlave().frames[1].mosi, BSL_START_BYTE);
  EXPECT_EQ(bench_->pcRead(), std::vector<uint8_t>{BSL_ACK});
}

TEST_F(Gateway, ByteOkAnswersAreDroppedAndTransferOneIsIgnored) {
  Start();
  // Transfer 1 of every byte carries a value that would be forwarded if it
  // were looked at; transfer 2 says 0xAA.
  std::vector<uint8_t> miso;
  for (int i = 0; i < 8; ++i) miso.insert(miso.end(), {BSL_ACK, BSL_BYTE_OK});
  Script(miso);
  bench_->pcWrite({1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(WaitFrames(16));
  bench_->runFor(5 * kPsPerMs);
  EXPECT_EQ(Frames(), 16u);
  EXPECT_TRUE(bench_->pcRead().empty());
  EXPECT_EQ(Led(), 1);
  const auto& f = bench_->spiSlave().frames;
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].mosi, i / 2 + 1) << "frame " << i;
  // Each pair leaves the target its reply gap.
  for (size_t i = 0; i + 1 < f.size(); i += 2)
    EXPECT_GE(f[i + 1].start - f[i].end, OSTREL_REPLY_GAP_US * kPsPerUs) << "pair " << i / 2;
}

TEST_F(Gateway, OtherAnswersAreForwardedAndToggleTheLed) {
  Start();
  for (uint8_t reply : {BSL_ACK, BSL_ACK, BSL_ERR_PARTITION, BSL_ERR_CHECKSUM}) {
    int before = Led();
    size_t n = Frames();
    Script(std::vector<uint8_t>(n, 0));
    miso_.insert(miso_.end(), {0x00, reply});
    bench_->pcWrite(0x42);
    std::vector<uint8_t> got;
    ASSERT_TRUE(bench_->pcReadBytes(1, got, 20 * kPsPerMs));
    EXPECT_EQ(got[0], reply);
    EXPECT_EQ(Led(), 1 - before) << "reply " << int(reply);
  }
}

struct PendingCase {
  const char* name;
  uint8_t pending;
  uint8_t final;
  unsigned waitMs;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }
};

class GatewayPending : public Gateway, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(GatewayPending, OneExtraTransferAfterTheWaitWhateverItReturns) {
  const PendingCase& c = GetParam();
  Start();
  Script({0x00, c.pending, c.final});
  bench_->pcWrite(0x77);
  std::vector<uint8_t> got;
  ASSERT_TRUE(bench_->pcReadBytes(1, got, (c.waitMs + 50) * kPsPerMs));
  EXPECT_EQ(got[0], c.final);
  bench_->runFor(c.waitMs * 2 * kPsPerMs);
  EXPECT_TRUE(bench_->pcRead().empty());
  const auto& f = bench_->spiSlave().frames;
  ASSERT_EQ(f.size(), 3u) << "exactly one extra transfer";
  EXPECT_EQ(f[2].mosi, 0x77);
  Ps wait = f[2].start - f[1].end;
  EXPECT_GE(wait, c.waitMs * kPsPerMs);
  EXPECT_LT(wait, c.waitMs * kPsPerMs + kPsPerMs);
  EXPECT_EQ(Led(), 1) << "a fetched reply does not toggle the LED";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, GatewayPending,
    ::testing::Values(PendingCase{"program_then_ack", BSL_PROGRAM_PENDING, BSL_ACK, OSTREL_PROGRAM_WAIT_MS},
                      PendingCase{"program_then_byte_ok", BSL_PROGRAM_PENDING, BSL_BYTE_OK, OSTREL_PROGRAM_WAIT_MS},
                      PendingCase{"program_then_pending_again", BSL_PROGRAM_PENDING, BSL_PROGRAM_PENDING,
                                  OSTREL_PROGRAM_WAIT_MS},
                      PendingCase{"erase_then_ack", BSL_ERASE_PENDING, BSL_ACK, OSTREL_ERASE_WAIT_MS},
                      PendingCase{"erase_then_erase_error", BSL_ERASE_PENDING, BSL_ERR_ERASE, OSTREL_ERASE_WAIT_MS}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fwtest
