// Ostrel, the real gateway image, alone on the bench: the PC side through the
// in-process link, a scripted SPI slave in place of the target.
#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>

#include "fw_bench.h"

namespace fwtest {
namespace {

using twin::bench::LogEntry;

class Gateway : public ::testing::Test {
 protected:
  // The image under test and the PC's line speed for it.
  virtual const char* Image() const { return "gateway-provision.hex"; }
  virtual uint32_t Baud() const { return 19200; }

  void SetUp() override {
    BenchOptions o;
    o.mode = BenchOptions::Mode::GatewayOnly;
    o.pcBaud = Baud();
    bench_ = std::make_unique<Bench>(o);
    LoadHex(*bench_, gw(), Image());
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

// The shortest fixed wait that serves a flasher without the polling marker:
// the loop-count minimum of the classic gateway (5000 / 500000 rounds of 13
// cycles at 32 MHz) and the emulated flash's busy time for one page (16 block
// writes) or a whole 16 KB partition (64 page erases).
double MinimumFixedWaitMs(uint8_t pending) {
  const twin::xmc1300::ChipParams flash;
  if (pending == BSL_PROGRAM_PENDING) return std::max(2.03, 16 * flash.blockWriteMs);
  return std::max(203.0, 64 * flash.pageEraseMs);
}
uint32_t BoundMs(uint8_t pending) {
  return pending == BSL_PROGRAM_PENDING ? BSL_PROGRAM_BOUND_MS : BSL_ERASE_BOUND_MS;
}

struct PendingCase {
  const char* name;
  uint8_t pending;
  uint8_t final;
  uint8_t forwarded;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }
};

class GatewayPending : public Gateway, public ::testing::WithParamInterface<PendingCase> {};

// A flasher without the polling marker (transfer 1 reads 0x00): the fixed
// wait, then one fetch, forwarded whatever it is except all ones.
TEST_P(GatewayPending, OneExtraTransferAfterTheWaitWhateverItReturns) {
  const PendingCase& c = GetParam();
  Start();
  Script({0x00, c.pending, c.final});
  bench_->pcWrite(0x77);
  std::vector<uint8_t> got;
  ASSERT_TRUE(bench_->pcReadBytes(1, got, (BoundMs(c.pending) + 50) * kPsPerMs));
  EXPECT_EQ(got[0], c.forwarded);
  bench_->runFor(BoundMs(c.pending) * kPsPerMs);
  EXPECT_TRUE(bench_->pcRead().empty());
  const auto& f = bench_->spiSlave().frames;
  ASSERT_EQ(f.size(), 3u) << "exactly one extra transfer";
  EXPECT_EQ(f[2].mosi, BSL_POLL_BYTE) << "the fetch carries all ones, which a flasher at a block start drops";
  Ps wait = f[2].start - f[1].end;
  EXPECT_GE(double(wait), MinimumFixedWaitMs(c.pending) * kPsPerMs);
  EXPECT_LT(wait, BoundMs(c.pending) * kPsPerMs) << "no longer than a polling gateway would wait";
  EXPECT_EQ(Led(), 1) << "a fetched reply does not toggle the LED";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, GatewayPending,
    ::testing::Values(
        PendingCase{"program_then_ack", BSL_PROGRAM_PENDING, BSL_ACK, BSL_ACK},
        PendingCase{"program_then_byte_ok", BSL_PROGRAM_PENDING, BSL_BYTE_OK, BSL_BYTE_OK},
        PendingCase{"program_then_pending_again", BSL_PROGRAM_PENDING, BSL_PROGRAM_PENDING, BSL_PROGRAM_PENDING},
        PendingCase{"program_then_nothing_is_a_timeout", BSL_PROGRAM_PENDING, 0xFF, BSL_ERR_TIMEOUT},
        PendingCase{"erase_then_ack", BSL_ERASE_PENDING, BSL_ACK, BSL_ACK},
        PendingCase{"erase_then_erase_error", BSL_ERASE_PENDING, BSL_ERR_ERASE, BSL_ERR_ERASE},
        PendingCase{"erase_then_nothing_is_a_timeout", BSL_ERASE_PENDING, 0xFF, BSL_ERR_TIMEOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// A slave that places its final reply a chosen time after the pending one, as
// a flasher does when its flash work ends: transfer 1 of the byte carries the
// polling marker (or, like the flasher in the field, all ones), transfer 2
// the pending reply; from then on it shifts out all ones until the final reply
// is placed, which goes out once (single-shot transmit).
struct TimedCase {
  const char* name;
  bool marker;
  uint8_t pending;
  std::optional<uint8_t> final;  // none: never placed
  double delayMs;                // after the end of the pending reply's transfer
  uint8_t forwarded;
  friend void PrintTo(const TimedCase& c, std::ostream* os) { *os << c.name; }
};

class GatewayTimedSlave : public Gateway, public ::testing::WithParamInterface<TimedCase> {
 protected:
  void Arm(const TimedCase& c) {
    auto& s = bench_->spiSlave();
    s.reply = c.marker ? BSL_POLL_MARKER : BSL_POLL_BYTE;
    s.respond = [this, c](uint8_t, Ps end) -> std::optional<uint8_t> {
      auto& sl = bench_->spiSlave();
      const size_t k = sl.frames.size() - 1;
      if (k == 0) return c.pending;
      if (k == 1) {
        pendingEnd_ = end;
        ready_ = end + Ps(c.delayMs * double(kPsPerMs));
        if (c.final) gw().schedule(ready_, [this, v = *c.final] { bench_->spiSlave().reply = v; });
        return BSL_POLL_BYTE;
      }
      if (sl.frames[k].miso != BSL_POLL_BYTE) return BSL_POLL_BYTE;  // sent once
      return std::nullopt;
    };
  }
  Ps pendingEnd_ = 0, ready_ = 0;
};

TEST_P(GatewayTimedSlave, FinalReplyForwardedOnceWhenReadyOrTimeoutAtTheBound) {
  const TimedCase& c = GetParam();
  Start();
  Arm(c);
  bench_->pcWrite(0x77);
  const Ps bound = BoundMs(c.pending) * kPsPerMs;
  std::vector<uint8_t> got;
  ASSERT_TRUE(bench_->pcReadBytes(1, got, bound + 50 * kPsPerMs));
  EXPECT_EQ(got[0], c.forwarded);
  Ps replyStart = 0;
  for (const LogEntry& e : bench_->log())
    if (e.kind == LogEntry::GatewayToPc) replyStart = e.start;
  const size_t framesAtReply = Frames();
  bench_->runFor(bound / 2);
  EXPECT_TRUE(bench_->pcRead().empty()) << "nothing forwarded twice";
  EXPECT_EQ(Frames(), framesAtReply) << "no transfer after the answer";

  const auto& f = bench_->spiSlave().frames;
  ASSERT_GE(f.size(), 3u);
  const bool timedOut = c.forwarded == BSL_ERR_TIMEOUT;
  if (!c.marker) {
    // The flasher in the field: the fixed wait, one fetch.
    ASSERT_EQ(f.size(), 3u);
    EXPECT_GE(double(f[2].start - f[1].end), MinimumFixedWaitMs(c.pending) * kPsPerMs);
    EXPECT_EQ(Led(), 1);
    return;
  }
  // Polls: all ones, 100-200 us apart from the pending reply on.
  Ps last = f[1].start;
  for (size_t i = 2; i < f.size(); ++i) {
    EXPECT_EQ(f[i].mosi, BSL_POLL_BYTE) << "poll " << i;
    EXPECT_GE(f[i].start - last, 100 * kPsPerUs) << "poll " << i;
    EXPECT_LE(f[i].start - last, 200 * kPsPerUs) << "poll " << i;
    last = f[i].start;
  }
  if (timedOut) {
    EXPECT_GE(replyStart - pendingEnd_, bound);
    EXPECT_LT(replyStart - pendingEnd_, bound + kPsPerMs);
    EXPECT_EQ(Led(), 1) << "a timeout is not the target's reply";
  } else {
    // Taken by the first poll that starts after the reply was placed.
    EXPECT_EQ(f.back().miso, c.forwarded);
    EXPECT_GE(f.back().start, ready_);
    EXPECT_LT(f[f.size() - 2].start, ready_) << "an earlier poll would have found it";
    EXPECT_GT(replyStart, f.back().end);
    EXPECT_EQ(Led(), 0) << "a forwarded reply toggles the LED";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, GatewayTimedSlave,
    ::testing::Values(
        TimedCase{"page_programmed", true, BSL_PROGRAM_PENDING, BSL_ACK, 1.6, BSL_ACK},
        TimedCase{"page_failed", true, BSL_PROGRAM_PENDING, BSL_ERR_PROGRAM, 2.4, BSL_ERR_PROGRAM},
        TimedCase{"page_just_inside_the_bound", true, BSL_PROGRAM_PENDING, BSL_ACK, BSL_PROGRAM_BOUND_MS - 1.0,
                  BSL_ACK},
        TimedCase{"page_never_placed", true, BSL_PROGRAM_PENDING, std::nullopt, 0, BSL_ERR_TIMEOUT},
        TimedCase{"partition_erased", true, BSL_ERASE_PENDING, BSL_ACK, 448.0, BSL_ACK},
        TimedCase{"erase_never_placed", true, BSL_ERASE_PENDING, std::nullopt, 0, BSL_ERR_TIMEOUT},
        TimedCase{"old_flasher_page_in_time", false, BSL_PROGRAM_PENDING, BSL_ACK, 1.6, BSL_ACK},
        TimedCase{"old_flasher_page_too_slow", false, BSL_PROGRAM_PENDING, BSL_ACK, 2 * BSL_PROGRAM_BOUND_MS,
                  BSL_ERR_TIMEOUT},
        TimedCase{"old_flasher_partition_in_time", false, BSL_ERASE_PENDING, BSL_ACK, 448.0, BSL_ACK}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing answers: the data-in pin's pull-up makes a missing or resetting
// target read all ones, which is never a final reply.
TEST_F(Gateway, DataInIsPulledUp) {
  EXPECT_EQ(gw().port(1).mode(1), 0x10) << "P1.1: input with pull-up";
  EXPECT_EQ(gw().port(1).level(1), 1) << "undriven, it reads high";
}

TEST_F(Gateway, MissingTargetReadsAllOnes) {
  Start();
  auto& s = bench_->spiSlave();
  s.respond = nullptr;
  s.reply = 0xFF;  // the bench's undriven line
  bench_->pcWrite(0x77);
  std::vector<uint8_t> got;
  ASSERT_TRUE(bench_->pcReadBytes(1, got, 20 * kPsPerMs));
  EXPECT_EQ(got[0], BSL_ERR_BLOCK_TYPE) << "an answer of all ones to a byte is forwarded as read";
  EXPECT_EQ(Frames(), 2u);
}

// The fast build: the same relay at 115200 Bd.
class Gateway115200 : public Gateway {
 protected:
  const char* Image() const override { return "gateway-provision-115200.hex"; }
  uint32_t Baud() const override { return 115200; }
};

TEST_F(Gateway115200, RelaysAHeaderAt115200) {
  const double baud = 1e12 / double(gw().usic(1).bitTimePs());
  EXPECT_NEAR(baud, 115200.0, 115200.0 * 0.005);
  Start();
  std::vector<uint8_t> header(BSL_HEADER_LEN);
  bsl_build_header(header.data(), BSL_MODE_PROGRAM, BSL_PARTITION1_START);
  std::vector<uint8_t> miso(2 * BSL_HEADER_LEN, BSL_BYTE_OK);
  miso.back() = BSL_ACK;
  Script(miso);
  bench_->pcWrite(header);  // back to back: 87 us per character
  std::vector<uint8_t> got;
  ASSERT_TRUE(bench_->pcReadBytes(1, got, 20 * kPsPerMs));
  EXPECT_EQ(got, std::vector<uint8_t>{BSL_ACK});
  ASSERT_EQ(Frames(), 2 * BSL_HEADER_LEN);
  const auto& f = bench_->spiSlave().frames;
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].mosi, header[i / 2]) << "frame " << i;
  for (const LogEntry& e : bench_->log()) EXPECT_FALSE(e.garbled) << "a byte sampled at the wrong speed";
}

// A build whose line speed the divider cannot make (ostrel-no-rate, 50 Bd):
// the UART's set-up says so, and the gateway neither starts its lines nor
// answers; it sleeps (the PC then sees no echo at all).
TEST(GatewayWithoutARate, StaysSilentAndSleeps) {
  BenchOptions o;
  o.mode = BenchOptions::Mode::GatewayOnly;
  Bench bench(o);
  LoadHex(bench, bench.gateway(), "ostrel-no-rate.hex");
  bench.powerOn();
  bench.runFor(20 * kPsPerMs);
  Chip& gw = bench.gateway();
  EXPECT_TRUE(gw.cpu().sleeping()) << "pc 0x" << std::hex << gw.cpu().reg(15);
  EXPECT_EQ(gw.usic(1).mode(), 0u) << "the UART was started without a rate";
  EXPECT_EQ(gw.usic(0).mode(), 0u) << "the SPI master was set up after the UART failed";
  bench.pcWrite(BSL_START_BYTE);
  std::vector<uint8_t> got;
  EXPECT_FALSE(bench.pcReadBytes(1, got, 50 * kPsPerMs)) << "answered 0x" << std::hex << int(got.at(0));
  EXPECT_TRUE(bench.spiSlave().frames.empty());
  ExpectClean(bench);
}

}  // namespace
}  // namespace fwtest
