// bench-firmware-timing: how much room the firmware's fixed timings leave on
// the emulated target (figures, not pass/fail):
//  - the smallest gap between the two transfers of a byte at which the
//    flasher still answers every block, against the gap ostrel leaves;
//  - how long ostrel takes to relay one byte (UART character received to
//    the end of its second transfer), against the time a character takes at
//    19200 Bd (521 us) and, for ostrel-115200, at 115200 Bd (87 us);
//  - how late a polling ostrel forwards a final reply after the target placed
//    it (scripted slave with the polling marker, reply times spread over a
//    poll period);
//  - the flash busy time behind 0xBB (one page) and 0xCC (a whole used
//    partition) with typical and worst-case flash timing, against ostrel's
//    waits after those replies.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "fw_bench.h"

namespace fwtest {
namespace {

using twin::xmc1300::FlashOp;

struct Timing {
  const char* name;
  double pageEraseMs, blockWriteMs;
};

// One update of partition 2 (all four sectors used, so all are erased: a
// classic program header) with a single page; returns false if any reply
// differs from the good run.
bool RunUpdate(Ps gap, const Timing& t, double* eraseMs, double* programMs) {
  BenchOptions o;
  o.targetParams.pageEraseMs = t.pageEraseMs;
  o.targetParams.blockWriteMs = t.blockWriteMs;
  TargetRig rig(o);
  auto& m = rig.bench().spiMaster();
  m.gap = gap;
  m.pairGap = 50 * kPsPerUs;
  rig.Provision();
  std::vector<uint8_t> used(0x4000, 0x00);
  rig.target().loadFlash(kP2, used.data(), used.size());
  if (!rig.BootToListener()) return false;
  rig.SendStart();
  if (!rig.InFlasher()) return false;
  std::vector<uint8_t> page(256, 0x3C);
  // A startable header (stack in SRAM, reset address in partition 2), so the commit records it.
  const uint8_t header[8] = {0x48, 0x05, 0x00, 0x20, 0x19, 0x80, 0x00, 0x10};
  std::copy(header, header + 8, page.begin());
  // A classic program header (no length) erases the whole partition behind its 0xCC.
  bool ok = rig.Relay(Select(2)) == std::vector<uint8_t>{BSL_ACK};
  ok = ok && rig.Relay(Program(kP2)) == std::vector<uint8_t>{BSL_ACK};
  Ps erasePending = m.frames.size() >= 2 ? m.frames[m.frames.size() - 2].end : 0;
  const auto& ops = rig.target().flashOps();
  if (ok && !ops.empty()) *eraseMs = double(ops.back().end - erasePending) / double(kPsPerMs);
  ok = ok && rig.Relay(Frame1(page.data())) == std::vector<uint8_t>{BSL_ACK};
  ok = ok && rig.Relay(Frame2(page.data())) == std::vector<uint8_t>{BSL_ACK};
  Ps programPending = m.frames.size() >= 2 ? m.frames[m.frames.size() - 2].end : 0;
  if (ok && !ops.empty()) *programMs = double(ops.back().end - programPending) / double(kPsPerMs);
  ok = ok && rig.Relay(Eot()) == std::vector<uint8_t>{BSL_ACK};
  return ok;
}

// Worst time from the end of a PC byte to the end of its second transfer.
double RelayUs(const char* image, uint32_t baud) {
  BenchOptions o;
  o.mode = BenchOptions::Mode::GatewayOnly;
  o.pcBaud = baud;
  Bench b(o);
  LoadHex(b, b.gateway(), image);
  b.spiSlave().reply = BSL_BYTE_OK;
  b.powerOn();
  b.runFor(50 * kPsPerMs);
  b.pcWrite(BSL_START_BYTE);
  b.runFor(5 * kPsPerMs);
  std::vector<uint8_t> bytes(64, 0x42);
  b.pcWrite(bytes);
  b.runFor(64 * Ps(1e12 * 11 / baud));
  double worst = 0;
  Ps lastPc = 0;
  int frame = 0;
  for (const auto& e : b.log()) {
    if (e.kind == twin::bench::LogEntry::PcToGateway) lastPc = e.end, frame = 0;
    if (e.kind == twin::bench::LogEntry::SpiFrame && lastPc && ++frame == 2)
      worst = std::max(worst, double(e.end - lastPc) / double(kPsPerUs));
  }
  return worst;
}

// The real flasher left alone until its idle restart: the virtual time to the
// restart and what it costs the host (the idle loops are fast-forwarded).
void IdleFigure() {
  TargetRig rig;
  rig.Provision();
  if (!rig.BootToListener()) return ADD_FAILURE();
  rig.SendStart();
  if (!rig.InFlasher()) return ADD_FAILURE();
  const Ps from = rig.bench().now();
  const auto wall = std::chrono::steady_clock::now();
  const bool restarted = rig.bench().runUntil([&] { return rig.target().resets() == 1; }, 700000 * kPsPerMs, 1000 * kPsPerMs);
  const double hostS = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  std::printf("flasher idle restart: %s after %.1f s of virtual time, %.2f s of host time\n",
              restarted ? "restarted" : "NOT restarted", double(rig.bench().now() - from) / double(kPsPerMs) / 1000.0,
              hostS);
}

// From the placing of a final reply to the end of its character on the PC
// line, and to the start of the poll that fetched it: mean and worst over
// `runs` reply times spread over one poll period.
void PollLatency(double* meanUs, double* worstUs, double* meanFetchUs) {
  const int runs = 16;
  double sum = 0, sumFetch = 0, worst = 0;
  for (int i = 0; i < runs; ++i) {
    BenchOptions o;
    o.mode = BenchOptions::Mode::GatewayOnly;
    Bench b(o);
    LoadHex(b, b.gateway(), "gateway-provision.hex");
    auto& s = b.spiSlave();
    s.reply = BSL_BYTE_OK;
    b.powerOn();
    b.runFor(50 * kPsPerMs);
    b.pcWrite(BSL_START_BYTE);
    b.runFor(5 * kPsPerMs);
    b.pcRead();  // the echo
    s.frames.clear();
    s.reply = BSL_POLL_MARKER;
    const Ps delay = 1600 * kPsPerUs + Ps(i) * OSTREL_POLL_INTERVAL_US * kPsPerUs / runs;
    Ps ready = 0;
    s.respond = [&](uint8_t, Ps end) -> std::optional<uint8_t> {
      const size_t k = s.frames.size() - 1;
      if (k == 0) return BSL_PROGRAM_PENDING;
      if (k == 1) {
        ready = end + delay;
        b.gateway().schedule(ready, [&s] { s.reply = BSL_ACK; });
        return BSL_POLL_BYTE;
      }
      if (s.frames[k].miso != BSL_POLL_BYTE) return BSL_POLL_BYTE;
      return std::nullopt;
    };
    b.pcWrite(0x77);
    std::vector<uint8_t> got;
    if (!b.pcReadBytes(1, got, 300 * kPsPerMs) || got[0] != BSL_ACK) {
      ADD_FAILURE() << "no reply from the polling gateway";
      return;
    }
    Ps replyEnd = 0;
    for (const auto& e : b.log())
      if (e.kind == twin::bench::LogEntry::GatewayToPc) replyEnd = e.end;
    const double us = double(replyEnd - ready) / double(kPsPerUs);
    sum += us;
    sumFetch += double(s.frames.back().start - ready) / double(kPsPerUs);
    worst = std::max(worst, us);
  }
  *meanUs = sum / runs;
  *worstUs = worst;
  *meanFetchUs = sumFetch / runs;
}

TEST(BenchFirmwareTiming, Figures) {
  IdleFigure();
  // goal lines: make test's verdict gathers them.
  auto goal = [](const char* name, double figure, const char* unit, bool below, double target) {
    bool met = below ? figure <= target : figure >= target;
    std::printf("goal: %s %.2f%s %s %.2f%s %s\n", name, figure, unit, below ? "<=" : ">=", target, unit,
                met ? "met" : "missed");
  };
  const double relay = RelayUs("gateway-provision.hex", 19200);
  std::printf("ostrel relays a byte in %.1f us (worst of 64) of the 521 us a UART character takes at 19200 Bd\n", relay);
  goal("ostrel-relay-19200", relay, "us", true, 521);
  const double relayFast = RelayUs("gateway-provision-115200.hex", 115200);
  std::printf("ostrel-115200 relays a byte in %.1f us (worst of 64) of the 87 us a character takes at 115200 Bd\n",
              relayFast);
  goal("ostrel-relay-115200", relayFast, "us", true, 87);
  double meanUs = 0, worstUs = 0, fetchUs = 0;
  PollLatency(&meanUs, &worstUs, &fetchUs);
  std::printf("polling ostrel (every %u us): a placed final reply is fetched %.1f us later on average and is on the "
              "PC line %.1f us later (worst %.1f us; the character alone is 521 us)\n",
              OSTREL_POLL_INTERVAL_US, fetchUs, meanUs, worstUs);
  const Timing typical{"typical", 7.0, 0.102}, worst{"worst case", 7.6, 0.15};
  double eraseMs = 0, programMs = 0;
  Ps minGap = 0;
  for (Ps gap = 500 * 1000; gap <= OSTREL_REPLY_GAP_US * kPsPerUs; gap += 250 * 1000) {
    if (RunUpdate(gap, typical, &eraseMs, &programMs)) {
      minGap = gap;
      break;
    }
  }
  if (minGap) {
    std::printf("flasher reply gap: needs %.2f us between the transfers of a byte; ostrel leaves %u us (%.1fx)\n",
                double(minGap) / kPsPerUs, OSTREL_REPLY_GAP_US,
                double(OSTREL_REPLY_GAP_US * kPsPerUs) / double(minGap));
    goal("flasher-reply-gap", double(OSTREL_REPLY_GAP_US * kPsPerUs) / double(minGap), "x", false, 1.0);
    std::printf("flasher reply gap at 115200 Bd: ostrel-115200 leaves %u us (%.1fx)\n", OSTREL_FAST_REPLY_GAP_US,
                double(OSTREL_FAST_REPLY_GAP_US * kPsPerUs) / double(minGap));
    goal("flasher-reply-gap-115200", double(OSTREL_FAST_REPLY_GAP_US * kPsPerUs) / double(minGap), "x", false, 1.0);
  } else {
    std::printf("goal: flasher-reply-gap none >= 1.00x missed\n");
    std::printf("flasher reply gap: the flasher missed replies even at ostrel's %u us\n", OSTREL_REPLY_GAP_US);
    ADD_FAILURE();
  }
  for (const Timing& t : {typical, worst}) {
    eraseMs = programMs = 0;
    bool ok = RunUpdate(OSTREL_REPLY_GAP_US * kPsPerUs, t, &eraseMs, &programMs);
    std::printf("%-10s flash (erase %.1f ms/page, write %.3f ms/block): update %s; "
                "erase of a used partition %.1f ms of the %u ms wait, one page %.2f ms of the %u ms wait\n",
                t.name, t.pageEraseMs, t.blockWriteMs, ok ? "ok" : "FAILED", eraseMs, OSTREL_ERASE_WAIT_MS, programMs,
                OSTREL_PROGRAM_WAIT_MS);
    if (t.name == worst.name) goal("worst-erase-in-wait", eraseMs, "ms", true, OSTREL_ERASE_WAIT_MS);
  }
}

}  // namespace
}  // namespace fwtest
