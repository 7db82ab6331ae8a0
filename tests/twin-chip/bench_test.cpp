// The bench: UART and SPI timing between chips, FIFOs, the test doubles,
// fast-forward and run boundaries giving identical traces, VCD and fault
// hooks.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "tp_util.h"
#include "twin/bench/areas.h"

using namespace tp;
using namespace twin::xmc1300;
using twin::bench::BenchOptions;
using twin::bench::LogEntry;
using twin::bench::PcFault;

namespace {
BenchOptions mode(BenchOptions::Mode m) {
  BenchOptions o;
  o.mode = m;
  return o;
}
std::vector<LogEntry> entries(const Bench& b, LogEntry::Kind k) {
  std::vector<LogEntry> v;
  for (const auto& e : b.log())
    if (e.kind == k) v.push_back(e);
  return v;
}
void expectClean(Bench& b) {
  EXPECT_EQ(b.emulatorGaps(), 0u);
  EXPECT_EQ(b.firmwareErrors(), 0u);
  for (const auto& m : b.diagnostics()) ADD_FAILURE() << m;
}
// Both chips running the idle program, the gateway's channel an SPI master.
void startSpiPair(Bench& b) {
  load(b, b.gateway(), "idle");
  load(b, b.target(), "idle");
  b.powerOn();
  b.runFor(50 * kPsPerUs);
  spiMasterSetup(b.gateway());
}
}  // namespace

// ------------------------------------------------------------------ UART

TEST(BenchUart, BitTimeFollowsTheDivider) {
  struct Case { const char* program; uint32_t baud; };
  const Case cases[] = {{"idle", 19200}, {"idle", 115200}, {"idle", 9600}, {"idle8", 19200}, {"idle8", 4800}};
  for (const Case& c : cases) {
    Bench b(mode(BenchOptions::Mode::GatewayOnly));
    load(b, b.gateway(), c.program);
    b.powerOn();
    b.runFor(50 * kPsPerUs);
    Chip& gw = b.gateway();
    uartSetup(gw, c.baud);
    b.setPcBaud(c.baud);
    wr(gw, U0C1 + 0x180, 0xA5);  // IN[0]
    wr(gw, U0C1 + 0x180, 0x3C);
    std::vector<uint8_t> got;
    ASSERT_TRUE(b.pcReadBytes(2, got, 50 * kPsPerMs)) << c.baud;
    EXPECT_EQ(got, (std::vector<uint8_t>{0xA5, 0x3C}));
    auto tx = entries(b, LogEntry::GatewayToPc);
    ASSERT_EQ(tx.size(), 2u);
    double bit = double(tx[0].end - tx[0].start) / 10.0;
    double nominal = 1e12 / c.baud;
    EXPECT_NEAR(bit / nominal, 1.0, 0.005) << c.program << " " << c.baud;
    EXPECT_EQ(tx[1].start, tx[0].end) << "back to back from the FIFO";
    expectClean(b);
  }
}

TEST(BenchUart, MismatchedSpeedGarbles) {
  struct Case { uint32_t pc; bool garbled; };
  const Case cases[] = {{19200, false}, {19500, false}, {9600, true}, {38400, true}, {17280, true}};
  for (const Case& c : cases) {
    Bench b(mode(BenchOptions::Mode::GatewayOnly));
    load(b, b.gateway(), "idle");
    b.powerOn();
    b.runFor(50 * kPsPerUs);
    uartSetup(b.gateway(), 19200);
    b.setPcBaud(c.pc);
    std::vector<uint8_t> sent = {0x5D, 0x00, 0x55, 0xF0, 0x0F};
    b.pcWrite(sent);
    b.runFor(20 * kPsPerMs);
    std::vector<uint8_t> got;
    for (unsigned i = 0; i < sent.size(); ++i) got.push_back(uint8_t(rd(b.gateway(), U0C1 + 0x11C)));
    auto rx = entries(b, LogEntry::PcToGateway);
    ASSERT_EQ(rx.size(), sent.size());
    EXPECT_EQ(rx[0].garbled, c.garbled) << c.pc;
    if (c.garbled) {
      EXPECT_NE(got, sent) << c.pc;
    } else {
      EXPECT_EQ(got, sent) << c.pc;
    }
  }
}

TEST(BenchUart, ReceiveFifoOrderEmptyReadAndStart) {
  Bench b(mode(BenchOptions::Mode::GatewayOnly));
  load(b, b.gateway(), "idle");
  b.powerOn();
  b.runFor(50 * kPsPerUs);
  Chip& gw = b.gateway();
  b.pcWrite({1, 2});  // before the channel is started: lost
  b.runFor(5 * kPsPerMs);
  uartSetup(gw, 19200);
  b.pcWrite({'A', 'B', 'C', 'D', 'E'});
  b.runFor(10 * kPsPerMs);
  uint32_t trbsr = rd(gw, U0C1 + 0x114);
  EXPECT_EQ((trbsr >> 16) & 0x7F, 5u) << "RBFLVL";
  EXPECT_EQ(trbsr & 8, 0u) << "REMPTY";
  for (char c : std::string("ABCDE")) EXPECT_EQ(rd(gw, U0C1 + 0x11C) & 0xFF, uint32_t(c));
  EXPECT_TRUE(rd(gw, U0C1 + 0x114) & 8);
  rd(gw, U0C1 + 0x11C);
  EXPECT_TRUE(rd(gw, U0C1 + 0x114) & 2) << "RBERI after reading an empty FIFO";
}

// The gateway's FIFO layout (receive from entry 32, transmit from entry 0,
// both 64 entries) shares buffer entries: a transmit FIFO filled past 32
// entries overwrites received bytes still waiting, as on the chip.
TEST(BenchUart, OverlappingFifoAreasShareEntries) {
  Bench b(mode(BenchOptions::Mode::GatewayOnly));
  load(b, b.gateway(), "idle");
  b.powerOn();
  b.runFor(50 * kPsPerUs);
  Chip& gw = b.gateway();
  uartSetup(gw, 19200, true, 32, 0);
  b.pcWrite({0x11, 0x22});
  b.runFor(2 * kPsPerMs);
  // words 0..33 go to entries 0..33; the received bytes sat in 32 and 33
  for (uint32_t i = 0; i < 34; ++i) wr(gw, U0C1 + 0x180, 0xC0 + i);
  EXPECT_EQ(rd(gw, U0C1 + 0x11C) & 0xFF, 0xC0u + 32);
  EXPECT_EQ(rd(gw, U0C1 + 0x11C) & 0xFF, 0xC0u + 33);
}

TEST(BenchUart, FaultHooksDropCorruptDelay) {
  Bench b(mode(BenchOptions::Mode::GatewayOnly));
  load(b, b.gateway(), "idle");
  b.powerOn();
  b.runFor(50 * kPsPerUs);
  uartSetup(b.gateway(), 19200);
  b.pcFault = [](bool toGateway, uint64_t i, uint8_t) {
    PcFault f;
    if (toGateway && i == 1) f.action = PcFault::Drop;
    if (toGateway && i == 2) f.action = PcFault::Corrupt, f.xorMask = 0x80;
    if (!toGateway && i == 0) f.action = PcFault::Delay, f.delay = 3 * kPsPerMs;
    return f;
  };
  b.pcWrite({1, 2, 3, 4});
  b.runFor(5 * kPsPerMs);
  EXPECT_EQ((rd(b.gateway(), U0C1 + 0x114) >> 16) & 0x7F, 3u);
  EXPECT_EQ(rd(b.gateway(), U0C1 + 0x11C) & 0xFF, 1u);
  EXPECT_EQ(rd(b.gateway(), U0C1 + 0x11C) & 0xFF, 0x83u);
  EXPECT_EQ(rd(b.gateway(), U0C1 + 0x11C) & 0xFF, 4u);
  wr(b.gateway(), U0C1 + 0x180, 0x42);
  b.runFor(1 * kPsPerMs);
  EXPECT_EQ(b.pcAvailable(), 0u);
  std::vector<uint8_t> got;
  EXPECT_TRUE(b.pcReadBytes(1, got, 5 * kPsPerMs));
  EXPECT_EQ(got, std::vector<uint8_t>{0x42});
}

// ------------------------------------------------------------------ SPI, registers

TEST(BenchSpi, SlaveReplyAndWhatTheMasterReadsWhenNothingWasPlaced) {
  struct Case { const char* name; bool tdssm, pdl, preload, misoPin; std::vector<uint8_t> reads; };
  const Case cases[] = {
      {"nothing placed, PDL 1", true, true, false, true, {0xFF, 0xFF}},
      {"nothing placed, PDL 0", true, false, false, true, {0x00, 0x00}},
      {"single shot", true, true, true, true, {0x3C, 0xFF}},
      {"last word again (TDSSM 0)", false, true, true, true, {0x3C, 0x3C}},
      {"MISO pin not switched to USIC", false, true, true, false, {0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    Bench b;
    startSpiPair(b);
    spiSlaveSetup(b.target(), c.tdssm, c.pdl, c.misoPin);
    if (c.preload) wr(b.target(), U0C0 + 0x80, 0x3C);
    std::vector<uint8_t> reads;
    for (uint8_t mosi : {0xA1, 0xB2}) {
      wr(b.gateway(), U0C0 + 0x80, mosi);
      b.runFor(30 * kPsPerUs);
      EXPECT_TRUE(rd(b.gateway(), U0C0 + 0x48) & 0x8000) << c.name << ": AIF (each word starts a frame)";
      wr(b.gateway(), U0C0 + 0x4C, 0xC000);
      reads.push_back(uint8_t(rd(b.gateway(), U0C0 + 0x54)));
      EXPECT_EQ(rd(b.target(), U0C0 + 0x54) & 0xFF, mosi) << c.name;
    }
    EXPECT_EQ(reads, c.reads) << c.name;
    auto f = entries(b, LogEntry::SpiFrame);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].end - f[0].start, 20 * kPsPerUs) << "8 bits at 400 kHz";
    expectClean(b);
  }
}

TEST(BenchSpi, NoClockRoutedMeansNothingReceived) {
  Bench b;
  startSpiPair(b);
  // One clocked frame first, the slave answering 0x3C (sent again every frame), so that a
  // wire keeping the last frame's MISO would show.
  spiSlaveSetup(b.target(), false);
  wr(b.target(), U0C0 + 0x80, 0x3C);
  wr(b.gateway(), U0C0 + 0x80, 0x11);
  b.runFor(30 * kPsPerUs);
  ASSERT_EQ(rd(b.gateway(), U0C0 + 0x54) & 0xFF, 0x3Cu);
  wr(b.target(), U0C0 + 0x4C, 0xC000);
  (void)rd(b.target(), U0C0 + 0x54);
  pinMode(b.gateway(), PORT0, 8, 0x80);  // clock pin back to GPIO
  wr(b.gateway(), U0C0 + 0x80, 0x77);
  b.runFor(30 * kPsPerUs);
  EXPECT_EQ(rd(b.target(), U0C0 + 0x48) & 0xC000, 0u);
  EXPECT_EQ(rd(b.gateway(), U0C0 + 0x54) & 0xFF, 0xFFu) << "undriven MISO reads high";
}

// Each chip resolves its own pins, select polarity and input inversion: one
// setting changed from the board's set-up per case. The target has 0x3C
// placed (TDSSM 0: sent again every frame); the gateway sends 0xA1.
TEST(BenchSpi, EachChipResolvesItsOwnPinsAndPolarities) {
  struct Case {
    const char* name;
    std::function<void(Chip& gw, Chip& tg)> change;
    int gatewayReads;   // what the master's RBUF holds
    int targetGets;     // what the slave's RBUF holds, -1: no frame seen
  };
  const Case cases[] = {
      {"board set-up", [](Chip&, Chip&) {}, 0x3C, 0xA1},
      {"gateway data input inverted", [](Chip& g, Chip&) { wr(g, U0C0 + 0x1C, 3 | (1u << 8)); }, 0xC3, 0xA1},
      {"gateway data input from P1.0 (its MOSI)", [](Chip& g, Chip&) { wr(g, U0C0 + 0x1C, 2); }, 0xFF, 0xA1},
      {"gateway MOSI pin back to GPIO", [](Chip& g, Chip&) { pinMode(g, PORT1, 0, 0x80); }, 0x3C, 0xFF},
      {"gateway SELO0 off", [](Chip& g, Chip&) { wr(g, U0C0 + 0x3C, 1 | 2 | 4 | 8); }, 0xFF, -1},
      {"gateway select active high", [](Chip& g, Chip&) { wr(g, U0C0 + 0x3C, 1 | 2 | 8 | (1u << 16)); }, 0xFF, -1},
      {"both select active high",
       [](Chip& g, Chip& t) {
         wr(g, U0C0 + 0x3C, 1 | 2 | 8 | (1u << 16));
         wr(t, U0C0 + 0x24, 1);
       },
       0x3C, 0xA1},
      {"target select not inverted", [](Chip&, Chip& t) { wr(t, U0C0 + 0x24, 1); }, 0xFF, -1},
      {"target select from another source", [](Chip&, Chip& t) { wr(t, U0C0 + 0x24, 0 | (1u << 8)); }, 0xFF, -1},
      {"target data input from P1.1 (its MISO)", [](Chip&, Chip& t) { wr(t, U0C0 + 0x1C, 3); }, 0xFF, -1},
      {"target data input inverted", [](Chip&, Chip& t) { wr(t, U0C0 + 0x1C, 2 | (1u << 8)); }, 0x3C, 0x5E},
      {"target clock pin an open-drain LED", [](Chip&, Chip& t) { pinMode(t, PORT0, 8, 0xC0); }, 0x3C, 0xA1},
      {"target clock pin push-pull", [](Chip&, Chip& t) { pinMode(t, PORT0, 8, 0x80); }, 0xFF, -1},
  };
  for (const Case& c : cases) {
    Bench b;
    startSpiPair(b);
    spiSlaveSetup(b.target(), false);
    wr(b.target(), U0C0 + 0x80, 0x3C);
    c.change(b.gateway(), b.target());
    wr(b.gateway(), U0C0 + 0x80, 0xA1);
    b.runFor(30 * kPsPerUs);
    EXPECT_EQ(rd(b.gateway(), U0C0 + 0x54) & 0xFF, uint32_t(c.gatewayReads)) << c.name;
    bool seen = rd(b.target(), U0C0 + 0x48) & 0xC000;
    EXPECT_EQ(seen, c.targetGets >= 0) << c.name;
    if (c.targetGets >= 0) {
      EXPECT_EQ(rd(b.target(), U0C0 + 0x54) & 0xFF, uint32_t(c.targetGets)) << c.name;
    }
    expectClean(b);
  }
}

TEST(BenchSpi, ReceiveEventRaisesTheServiceRequestInterrupt) {
  Bench b;
  startSpiPair(b);
  spiSlaveSetup(b.target(), true);
  wr(b.target(), U0C0 + 0x18, 0);                  // INPR: every event on SR0
  wr(b.target(), U0C0 + 0x40, 1 | (1u << 15) | (1u << 14));  // AIEN, RIEN
  EXPECT_FALSE(b.target().cpu().irqPending(9));
  wr(b.gateway(), U0C0 + 0x80, 0x5D);
  b.runFor(30 * kPsPerUs);
  EXPECT_TRUE(b.target().cpu().irqPending(9)) << "USIC0.SR0 is IRQ 9";
}

// ------------------------------------------------------------------ SPI, programs

namespace {
const uint8_t kBytes[] = {0x10, 0x20, 0x30, 0x5D, 0xEE};

struct TwoChipRun {
  std::vector<LogEntry> log;
  std::vector<uint32_t> results;
  uint64_t skipped = 0;
  Ps end = 0;
};

// cut: one extra end of a run there (0: none).
TwoChipRun runPair(const char* slave, bool fastForward, Ps cut = 0) {
  BenchOptions o;
  o.fastForward = fastForward;
  Bench b(o);
  TwoChipRun r;
  load(b, b.gateway(), "spi_master");
  load(b, b.target(), slave);
  b.powerOn();
  if (cut) b.runUntil(cut);
  b.runUntil([&] { return b.gateway().state() == Chip::State::Exited; }, 50 * kPsPerMs);
  EXPECT_EQ(b.gateway().state(), Chip::State::Exited);
  EXPECT_EQ(b.gateway().exitStatus(), 0);
  b.runFor(1 * kPsPerMs);  // the target keeps running: identical times too
  r.log = b.log();
  const uint32_t* res = reinterpret_cast<const uint32_t*>(b.gateway().sram() + 0x3000);
  r.results.assign(res, res + 11);
  r.skipped = b.gateway().cpu().fastForwardedCycles() + b.target().cpu().fastForwardedCycles();
  r.end = b.now();
  expectClean(b);
  return r;
}

void expectSameTrace(const TwoChipRun& a, const TwoChipRun& b, const std::string& what) {
  ASSERT_EQ(a.log.size(), b.log.size()) << what;
  for (size_t i = 0; i < a.log.size(); ++i) {
    EXPECT_EQ(a.log[i].start, b.log[i].start) << what << ", entry " << i;
    EXPECT_EQ(a.log[i].end, b.log[i].end) << what << ", entry " << i;
    EXPECT_EQ(a.log[i].mosi, b.log[i].mosi) << what << ", entry " << i;
    EXPECT_EQ(a.log[i].miso, b.log[i].miso) << what << ", entry " << i;
  }
  EXPECT_EQ(a.results, b.results) << what;
}
}  // namespace

TEST(BenchSpi, TransferPairsBetweenTwoPrograms) {
  // The slave answers byte+1 as soon as it has read the byte; the gateway-like
  // master leaves only its code path between the two transfers of a pair.
  struct Case { const char* slave; };
  for (const Case& c : {Case{"spi_slave0"}, Case{"spi_slave1"}}) {
    TwoChipRun r = runPair(c.slave, true);
    ASSERT_EQ(r.results[0], 5u) << c.slave;
    for (unsigned i = 0; i < 5; ++i) {
      uint32_t first = r.results[1 + 2 * i], second = r.results[2 + 2 * i];
      // the first frame of a pair carries the answer loaded after the
      // previous pair (or the passive level before any was loaded)
      uint32_t prev = i == 0 ? 0xFF : uint8_t(kBytes[i - 1] + 1);
      EXPECT_EQ(first, prev) << c.slave << " byte " << i;
      EXPECT_EQ(second, uint8_t(kBytes[i] + 1)) << c.slave << " byte " << i << ": reply loaded between frames";
    }
  }
}

TEST(BenchSpi, FastForwardGivesIdenticalTraces) {
  TwoChipRun fast = runPair("spi_slave0", true);
  TwoChipRun slow = runPair("spi_slave0", false);
  EXPECT_GT(fast.skipped, 0u) << "the idle loops were fast-forwarded";
  EXPECT_EQ(slow.skipped, 0u);
  expectSameTrace(fast, slow, "fast-forward on vs off");
}

// The gateway stops only between instructions, so the store that starts a
// frame can end a few cycles past the end of a run. A run ending there must
// still bring the target to the frame start before the gateway goes on, or
// the master reads the idle line instead of the reply. Every frame start,
// with an extra run boundary up to about six gateway cycles before it.
TEST(BenchSpi, ARunEndingJustBeforeAFrameChangesNothing) {
  const TwoChipRun reference = runPair("spi_slave0", true);
  std::vector<Ps> starts;
  for (const LogEntry& e : reference.log)
    if (e.kind == LogEntry::SpiFrame) starts.push_back(e.start);
  ASSERT_EQ(starts.size(), 10u);
  for (Ps start : starts)
    for (Ps before = 1000; before <= 200000; before += 7000) {
      const TwoChipRun cut = runPair("spi_slave0", true, start - before);
      expectSameTrace(reference, cut, "a run ending " + std::to_string(before / 1000) + " ns before the frame at " +
                                          std::to_string(start) + " ps");
      if (HasFailure()) return;
    }
}

TEST(BenchDoubles, ScriptedSlaveInPlaceOfTheTarget) {
  Bench b(mode(BenchOptions::Mode::GatewayOnly));
  load(b, b.gateway(), "spi_master");
  b.spiSlave().respond = [](uint8_t mosi, Ps) { return std::optional<uint8_t>(uint8_t(mosi ^ 0xFF)); };
  b.powerOn();
  b.runUntil([&] { return b.gateway().state() == Chip::State::Exited; }, 50 * kPsPerMs);
  const auto& f = b.spiSlave().frames;
  ASSERT_EQ(f.size(), 10u);
  const uint32_t* res = reinterpret_cast<const uint32_t*>(b.gateway().sram() + 0x3000);
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(f[2 * i].mosi, kBytes[i]);
    EXPECT_EQ(f[2 * i + 1].mosi, kBytes[i]);
    EXPECT_EQ(res[2 + 2 * i], uint8_t(kBytes[i] ^ 0xFF));
    EXPECT_EQ(f[2 * i].end - f[2 * i].start, 20 * kPsPerUs);
    EXPECT_GT(f[2 * i + 1].start, f[2 * i].end) << "the master's code path between transfers";
  }
  expectClean(b);
}

// The scripted slave is a peer of the real one: a frame whose select the
// gateway does not assert reaches neither.
TEST(BenchDoubles, ScriptedSlaveAnswersOnlyWhenSelected) {
  for (bool selo : {true, false}) {
    Bench b(mode(BenchOptions::Mode::GatewayOnly));
    load(b, b.gateway(), "idle");
    b.spiSlave().reply = 0x3C;
    b.powerOn();
    b.runFor(50 * kPsPerUs);
    spiMasterSetup(b.gateway());
    if (!selo) wr(b.gateway(), U0C0 + 0x3C, 1 | 2 | 4 | 8);
    wr(b.gateway(), U0C0 + 0x80, 0xA1);
    b.runFor(30 * kPsPerUs);
    EXPECT_EQ(rd(b.gateway(), U0C0 + 0x54) & 0xFF, selo ? 0x3Cu : 0xFFu) << "SELO0 " << selo;
    ASSERT_EQ(b.spiSlave().frames.size(), selo ? 1u : 0u) << "SELO0 " << selo;
    if (selo) {
      EXPECT_EQ(b.spiSlave().frames[0].mosi, 0xA1);
    }
    ASSERT_EQ(entries(b, LogEntry::SpiFrame).size(), 1u) << "the wire logs every frame";
  }
}

TEST(BenchDoubles, ScriptedMasterInPlaceOfTheGateway) {
  struct Case { const char* slave; Ps gap; std::vector<uint8_t> answers; };
  const Case cases[] = {
      {"spi_slave1", 3 * kPsPerUs, {0x11, 0x21, 0x31}},
      {"spi_slave0", 3 * kPsPerUs, {0x11, 0x21, 0x31}},
      {"spi_slave1", 0, {0xFF, 0xFF, 0xFF}},  // too fast: the reply was already sent once
      {"spi_slave0", 0, {0xFF, 0x11, 0x21}},  // too fast: the previous reply again
  };
  for (const Case& c : cases) {
    Bench b(mode(BenchOptions::Mode::TargetOnly));
    load(b, b.target(), c.slave);
    b.powerOn();
    b.runFor(100 * kPsPerUs);
    b.spiMaster().gap = c.gap;
    for (uint8_t x : {0x10, 0x20, 0x30}) b.spiMaster().sendByte(x);
    ASSERT_TRUE(b.runUntil([&] { return b.spiMaster().idle(); }, 10 * kPsPerMs));
    EXPECT_EQ(b.spiMaster().answers, c.answers) << c.slave << " gap " << c.gap;
    EXPECT_EQ(b.spiMaster().frames.size(), 6u);
    expectClean(b);
  }
}

TEST(BenchFaults, PowerCutAtATimeStopsTheTargetUntilRestored) {
  Bench b(mode(BenchOptions::Mode::TargetOnly));
  load(b, b.target(), "spi_slave0");
  b.powerOn();
  b.runFor(100 * kPsPerUs);
  b.cutTargetPowerAt(b.now() + 50 * kPsPerUs);
  b.runFor(100 * kPsPerUs);
  EXPECT_EQ(b.target().state(), Chip::State::Off);
  b.spiMaster().sendByte(0x10);
  ASSERT_TRUE(b.runUntil([&] { return b.spiMaster().idle(); }, 1 * kPsPerMs));
  EXPECT_EQ(b.spiMaster().answers, std::vector<uint8_t>{0xFF}) << "a dead slave drives nothing";
  b.restoreTargetPower();
  b.runFor(200 * kPsPerUs);
  b.spiMaster().sendByte(0x20);
  ASSERT_TRUE(b.runUntil([&] { return b.spiMaster().idle(); }, 1 * kPsPerMs));
  EXPECT_EQ(b.spiMaster().answers.back(), 0x21);
}

// ------------------------------------------------------------------ observability

TEST(BenchObserve, VcdAndStatusLine) {
  Bench b;
  b.enableVcd();
  load(b, b.gateway(), "spi_master");
  load(b, b.target(), "spi_slave0");
  b.powerOn();
  b.runFor(5 * kPsPerMs);
  std::string path = std::string(TP_DIR) + "/trace.vcd", err;
  ASSERT_TRUE(b.writeVcd(path, err)) << err;
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string vcd = ss.str();
  for (const char* s : {"$scope module gateway $end", "$scope module target $end", " P0_0 $end", " P0_9 $end",
                        " spi_mosi $end", " uart_tx $end", "$enddefinitions $end", "b00010000 "})
    EXPECT_NE(vcd.find(s), std::string::npos) << s;
  std::string st = b.statusLine();
  EXPECT_NE(st.find("target:boot"), std::string::npos) << st;
  EXPECT_NE(st.find("spi 10"), std::string::npos) << st;
}

// A cut with a restore time: off until exactly that long after the cut, then
// the target starts from the ROM again (rom.c repeats its operations).
TEST(BenchFaults, PowerCutAtAFlashOpRestoresPowerAfterTheGivenTime) {
  Bench b(mode(BenchOptions::Mode::TargetOnly));
  load(b, b.target(), "rom");
  b.cutTargetPowerAtFlashOp(2, 100 * kPsPerMs);
  std::vector<twin::xmc1300::PowerCut> told;
  b.onPowerCut = [&](const twin::xmc1300::PowerCut& c) { told.push_back(c); };
  b.powerOn();
  ASSERT_TRUE(b.runUntil([&] { return !b.powerCuts().empty(); }, 100 * kPsPerMs));
  ASSERT_EQ(told.size(), 1u);
  const Ps cut = b.powerCuts()[0].at;
  EXPECT_EQ(b.targetFlashOps(), 2u);
  b.runUntil(cut + 100 * kPsPerMs - 10 * kPsPerUs);
  EXPECT_EQ(b.target().state(), Chip::State::Off);
  EXPECT_EQ(b.targetFlashOps(), 2u);
  b.runUntil(cut + 200 * kPsPerMs);
  EXPECT_GT(b.targetFlashOps(), 2u) << "the program ran again after the power came back";
  ASSERT_GT(b.target().flashOps().size(), 2u);
  const auto& again = b.target().flashOps()[2];
  EXPECT_GE(again.start, cut + 100 * kPsPerMs);
  EXPECT_LT(again.start, cut + 101 * kPsPerMs);
  EXPECT_EQ(b.powerCuts().size(), 1u) << "a cut happens once";
}

// A streamed trace holds the changes up to the last flush and grows as the
// run goes, without waiting for the end.
TEST(BenchObserve, StreamedVcdIsWrittenAsTheRunGoes) {
  Bench b;
  std::string path = std::string(TP_DIR) + "/stream.vcd", err;
  ASSERT_TRUE(b.streamVcd(path, err)) << err;
  load(b, b.gateway(), "spi_master");
  load(b, b.target(), "spi_slave0");
  b.powerOn();
  auto read = [&] {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  EXPECT_NE(read().find("$enddefinitions $end"), std::string::npos) << "the header at once";
  b.runFor(1100 * kPsPerMs);
  std::string after1s = read();
  EXPECT_NE(after1s.find("b00010000 "), std::string::npos) << "frames flushed within a virtual second";
  EXPECT_NE(after1s.find("\n#1000"), std::string::npos);
  b.runFor(5 * kPsPerMs);
  b.flushVcd();
  std::string later = read();
  EXPECT_GT(later.size(), after1s.size());
  EXPECT_NE(later.find("\n#1105000000\n"), std::string::npos) << "a flush marks the bench's clock";
  // Time stamps never go back.
  uint64_t last = 0;
  std::istringstream lines(later.substr(later.find("$end\n", later.find("$dumpvars"))));
  for (std::string l; std::getline(lines, l);)
    if (!l.empty() && l[0] == '#') {
      uint64_t t = std::stoull(l.substr(1));
      EXPECT_GE(t, last);
      last = t;
    }
}

// The area table the tools print from: flash areas in address order, none
// overlapping, each on a page (SRAM has no pages: the veneers start at its
// 13th byte); the bench names a PC by the same table.
TEST(BenchAreas, OneTableInOrderAndTheBenchNamesPcsByIt) {
  const auto& areas = twin::bench::targetAreas();
  uint32_t flashEnd = 0;
  for (const auto& a : areas) {
    EXPECT_GT(a.size, 0u) << a.name;
    if (a.base >= twin::xmc1300::kSramBase) continue;
    EXPECT_EQ(a.base % 256, 0u) << a.name;
    EXPECT_GE(a.base, flashEnd) << a.name << " overlaps the area before it";
    flashEnd = a.end();
    EXPECT_EQ(twin::bench::targetAreaAt(a.base), &a) << a.name;
    EXPECT_EQ(twin::bench::targetAreaAt(a.end() - 1), &a) << a.name;
  }
  using twin::bench::AreaId;
  using twin::bench::targetArea;
  EXPECT_EQ(twin::bench::Bench::imageAt(targetArea(AreaId::StartupStage).base), "boot");
  EXPECT_EQ(twin::bench::Bench::imageAt(targetArea(AreaId::Partition1).end() - 2), "partition 1");
  EXPECT_EQ(twin::bench::Bench::imageAt(targetArea(AreaId::Partition2).base), "partition 2");
  EXPECT_EQ(twin::bench::Bench::imageAt(targetArea(AreaId::StatusArea).base), "flash");
  EXPECT_EQ(twin::bench::Bench::imageAt(targetArea(AreaId::FlasherRun).base + 1), "SRAM");
  EXPECT_EQ(twin::bench::targetAreaAt(targetArea(AreaId::FlasherRun).base)->id, AreaId::FlasherRun);
  EXPECT_EQ(twin::bench::Bench::imageAt(targetArea(AreaId::Veneers).end() - 2), "SRAM");
  EXPECT_EQ(twin::bench::targetAreaAt(targetArea(AreaId::Veneers).base)->id, AreaId::Veneers);
  EXPECT_EQ(twin::bench::targetAreaAt(targetArea(AreaId::Veneers).end())->id, AreaId::Sram);
}
