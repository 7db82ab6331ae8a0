// bench-update: a 16 KB update at 19200 Bd and at 115200 Bd (ostrel and
// ostrel-115200) through the whole emulated system (halvex's download code ->
// ostrel -> lumiqo/sarnet), in virtual time. Prints figures only; it asserts
// nothing.
//
// Wire time: every byte on the PC line in either direction costs 10 bit times
// (start, 8 data, stop). Both directions count, because the host sends no
// block before the previous block's reply has arrived, so replies never
// overlap requests on the time line.
//
// The split walks the PC line: the bytes themselves (wire), the gaps from a
// block's last byte to its reply (the target's flash busy time inside them,
// the gateway's slack from the end of the flash work to the transfer that
// fetched the reply, and the rest: relaying the last byte, the target's
// checks, the reply's way to the UART), and the gaps from a reply to the
// host's next byte (host turnaround, page pauses included). Whether the
// gateway polled depends on the flasher in the provisioning image: one that
// marks its replies as pollable is polled, an older one gets fixed waits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "system_rig.h"

using namespace systest;

namespace {

double WireMs(uint64_t bytes, double baud) { return double(bytes) * 10.0 * 1000.0 / baud; }
double Ms(Ps d) { return double(d) / double(kPsPerMs); }

// Where the virtual time of one update went, from the PC line's point of view.
struct Split {
  double wireMs = 0;         // bytes on the line, both directions (as clocked)
  double flashBusyMs = 0;    // target flash operations while the host waited for a reply
  double slackMs = 0;        // flash work over -> the transfer that fetched the reply
  double relayMs = 0;        // the rest of the reply waits
  double turnaroundMs = 0;   // reply -> the host's next byte, and gaps between host bytes
  double otherMs = 0;        // before the first and after the last byte
  unsigned pendingReplies = 0, polled = 0;  // replies fetched after 0xBB/0xCC, of them by more than one transfer
};

Split SplitTime(const Bench& bench, const std::vector<twin::xmc1300::FlashOp>& ops, size_t firstOp, Ps from,
                Ps to) {
  Split s;
  std::vector<const LogEntry*> line, spi;
  for (const auto& e : bench.log()) {
    if (e.start < from || e.start > to) continue;
    (e.kind == LogEntry::SpiFrame ? spi : line).push_back(&e);
  }
  auto byStart = [](const LogEntry* a, const LogEntry* b) { return a->start < b->start; };
  std::stable_sort(line.begin(), line.end(), byStart);
  std::stable_sort(spi.begin(), spi.end(), byStart);
  if (line.empty()) return s;
  s.otherMs = Ms(line.front()->start - from) + (to > line.back()->end ? Ms(to - line.back()->end) : 0.0);
  for (size_t i = 0; i < line.size(); ++i) {
    s.wireMs += Ms(line[i]->end - line[i]->start);
    if (i + 1 == line.size()) break;
    const LogEntry& a = *line[i];
    const LogEntry& b = *line[i + 1];
    if (b.start <= a.end) continue;
    const double gap = Ms(b.start - a.end);
    if (!(a.kind == LogEntry::PcToGateway && b.kind == LogEntry::GatewayToPc)) {
      s.turnaroundMs += gap;
      continue;
    }
    // A reply wait: flash busy inside it, then the gateway's slack.
    double busy = 0;
    Ps flashEnd = 0;
    for (size_t k = firstOp; k < ops.size(); ++k) {
      const Ps lo = std::max(ops[k].start, a.end), hi = std::min(ops[k].end, b.start);
      if (hi > lo) {
        busy += Ms(hi - lo);
        flashEnd = std::max(flashEnd, hi);
      }
    }
    // The transfers in the window: the last one fetched the reply; those
    // after the last pending reply are the fetches.
    auto lo = std::lower_bound(spi.begin(), spi.end(), a.end, [](const LogEntry* e, Ps t) { return e->start < t; });
    auto hi = std::lower_bound(spi.begin(), spi.end(), b.start, [](const LogEntry* e, Ps t) { return e->start < t; });
    size_t fetches = 0;
    bool pending = false;
    Ps pendingEnd = 0;
    for (auto it = lo; it != hi; ++it) {
      if ((*it)->miso == BSL_PROGRAM_PENDING || (*it)->miso == BSL_ERASE_PENDING) {
        pending = true;
        pendingEnd = (*it)->end;
        fetches = 0;
      } else if (pending) {
        ++fetches;
      }
    }
    if (pending) {
      ++s.pendingReplies;
      s.polled += fetches > 1;
    }
    // Slack: from the end of the target's work (its flash operations, or the
    // pending reply when there were none, e.g. an erased partition) to the
    // transfer that fetched the reply.
    double slack = 0;
    const Ps done = std::max(flashEnd, pendingEnd);
    if (pending && hi != lo && (*(hi - 1))->start > done) slack = Ms((*(hi - 1))->start - done);
    s.flashBusyMs += busy;
    s.slackMs += slack;
    s.relayMs += gap - busy - slack;
  }
  return s;
}

// Where the time of one update went, from the bench's event log: the gap on
// the PC line between the end of each block's last byte and the start of its
// reply (the reply byte itself counts as wire time).
struct Breakdown {
  double selectWaitMs = 0;  // select header -> its reply (erase inside)
  double pageWaitMs = 0;    // second frame -> its reply, summed over pages
  double otherWaitMs = 0;   // every other block -> its reply
  double endWaitMs = 0;     // the end block -> its reply (the commit)
  unsigned pages = 0;
};

Breakdown Analyse(const Bench& bench, Ps from) {
  Breakdown b;
  Ps lastOut = 0;
  uint64_t outCount = 0;  // PC->gateway bytes since `from`
  for (const auto& e : bench.log()) {
    if (e.start < from) continue;
    if (e.kind == LogEntry::PcToGateway) {
      lastOut = e.end;
      ++outCount;
    } else if (e.kind == LogEntry::GatewayToPc && outCount > 1) {
      // Replies in order: select, program header, then two per page, then the end block.
      const double wait = Ms(e.start - lastOut);
      const uint64_t afterSelect = 1 + 16, afterProgram = afterSelect + 16;
      if (outCount == afterSelect) {
        b.selectWaitMs += wait;
      } else if (outCount > afterProgram && (outCount - afterProgram) % 272 == 0) {
        b.pageWaitMs += wait;
        ++b.pages;
      } else {
        b.otherWaitMs += wait;
      }
      b.endWaitMs = wait;  // the last reply is the end block's
    }
  }
  return b;
}

// One figure against its goal, in the form scripts/verdict.py reads.
void Goal(const char* name, double figure, const char* unit, const char* op, double target) {
  const bool met = op[0] == '<' ? figure <= target : figure >= target;
  std::printf("goal: %s %.3f%s %s %.3f%s %s\n", name, figure, unit, op, target, unit, met ? "met" : "missed");
}

// What one update gave, for the goals.
struct Figures {
  bool ok = false;
  double virtMs = 0, wireMs = 0, endWaitMs = 0;
  double ratio() const { return virtMs / wireMs; }
};

Figures Run(SystemRig& rig, double baud, const char* title, int partition, const std::string& hex,
            uint32_t pagePauseMs) {
  const Ps from = rig.bench().now();
  const size_t firstOp = rig.target().flashOps().size();
  const auto wall0 = std::chrono::steady_clock::now();
  const UpdateResult r = rig.Update(partition, hex, pagePauseMs);
  const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (r.handshake != 0 || r.download != 0) {
    std::printf("%s: update failed (handshake %u, download %u)\n", title, r.handshake, r.download);
    return {};
  }
  const double virtMs = Ms(r.end - r.start);
  const double wireMs = WireMs(r.sent + r.received, baud);
  const Breakdown b = Analyse(rig.bench(), from);
  double eraseBusyMs = 0, programBusyMs = 0;
  unsigned erases = 0, programs = 0;
  for (size_t i = firstOp; i < rig.target().flashOps().size(); ++i) {
    const auto& op = rig.target().flashOps()[i];
    if (op.kind == twin::xmc1300::FlashOp::Erase) {
      eraseBusyMs += Ms(op.end - op.start);
      ++erases;
    } else {
      programBusyMs += Ms(op.end - op.start);
      ++programs;
    }
  }
  const double margin = SmallestFlashMarginMs(rig.bench(), rig.target().flashOps(), firstOp);
  const Split sp = SplitTime(rig.bench(), rig.target().flashOps(), firstOp, r.start, r.end);
  std::printf("%s, %.0f Bd\n", title, baud);
  std::printf("  image %s: %u pages to partition %d, page pause %u ms\n", hex.substr(hex.rfind('/') + 1).c_str(),
              r.pages, partition, pagePauseMs);
  std::printf("  bytes: %llu PC->gateway, %llu gateway->PC; wire time %.0f ms (both directions, 10 bits/byte)\n",
              static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received), wireMs);
  std::printf("  update time (virtual, ']' to the end block's reply): %.0f ms = %.3fx the wire time\n", virtMs,
              virtMs / wireMs);
  std::printf("  waits for replies: select %.0f ms, %u pages %.0f ms (%.1f ms each), other blocks %.0f ms, of them "
              "the end block (commit) %.1f ms\n",
              b.selectWaitMs, b.pages, b.pageWaitMs, b.pages ? b.pageWaitMs / b.pages : 0.0, b.otherWaitMs, b.endWaitMs);
  std::printf("  the rest (host pauses, turnarounds): %.0f ms\n",
              virtMs - wireMs - b.selectWaitMs - b.pageWaitMs - b.otherWaitMs);
  std::printf("  split: wire %.0f ms, flash busy %.0f ms, polling slack %.0f ms, relay and checks %.0f ms, host "
              "turnaround %.0f ms, other %.0f ms\n",
              sp.wireMs, sp.flashBusyMs, sp.slackMs, sp.relayMs, sp.turnaroundMs, sp.otherMs);
  std::printf("  gateway: %u of %u pending replies polled (%s)\n", sp.polled, sp.pendingReplies,
              sp.polled ? "the flasher marks its replies as pollable" : "fixed waits: the flasher predates polling");
  std::printf("  target flash busy: %u page erases %.0f ms, %u page programs %.0f ms; smallest margin to the next "
              "SPI frame %.2f ms\n",
              erases, eraseBusyMs, programs, programBusyMs, margin < 1e299 ? margin : 0.0);
  std::printf("  emulator wall time: %.2f s (%.1fx faster than real time)\n", wallS, virtMs / 1000.0 / wallS);
  Figures f;
  f.ok = true;
  f.virtMs = virtMs;
  f.wireMs = wireMs;
  f.endWaitMs = b.endWaitMs;
  return f;
}

// Both boards provisioned, the gateway with the image built for `baud`, the
// PC's line at the same speed.
bool Provision(SystemRig& rig, const char* gatewayHex) {
  std::string error;
  auto& b = rig.bench();
  if (!b.loadHex(b.gateway(), rig.dir() + "/" + gatewayHex, error) ||
      !b.loadHex(b.target(), rig.dir() + "/target-provision-nokey.hex", error)) {
    std::printf("bench-update: %s (build the firmware first: make firmware)\n", error.c_str());
    return false;
  }
  b.powerOn();
  if (!rig.WaitListening(error)) {
    std::printf("bench-update: %s\n", error.c_str());
    return false;
  }
  return true;
}

// The goals' names carry the line speed: "update-erased-19200" and so on.
std::string Name(const char* what, uint32_t baud) { return std::string(what) + "-" + std::to_string(baud); }

void Series(uint32_t baud, const char* gatewayHex, bool dialogue) {
  BenchOptions o = SystemRig::DefaultOptions();
  o.pcBaud = baud;
  SystemRig rig(XFU_FIRMWARE_DIR, o);
  if (!Provision(rig, gatewayHex)) return;
  const std::string full2 = std::string(SYSTEM_FIXTURES) + "/lumiqo2-full.hex";
  const std::string full1 = std::string(SYSTEM_FIXTURES) + "/lumiqo1-full.hex";
  const bool slow = baud <= 19200;
  std::printf("16 KB update at %u Bd (%s) through the emulated gateway and target (goals in option mode: into an "
              "erased partition <= %.2fx, over a full one <= %.2fx)\n",
              baud, gatewayHex, slow ? 1.02 : 1.15, slow ? 1.03 : 1.15);
  const Figures erased = Run(rig, baud, "option mode (no page pause), into an erased partition", 2, full2, 0);
  if (!erased.ok) return;
  // The target restarts into the new image (its start-up stage checks it) before the next update.
  rig.WaitRunningLight(2, 1, 2000 * kPsPerMs);
  rig.ResetGateway();
  if (dialogue) {
    if (!Run(rig, baud, "dialogue pacing (1000 ms page pause), partition held a small image", 1, full1, 1000).ok)
      return;
  } else if (!Run(rig, baud, "option mode, partition held a small image", 1, full1, 0).ok) {
    return;
  }
  rig.WaitRunningLight(1, 1, 2000 * kPsPerMs);
  rig.ResetGateway();
  const Figures full = Run(rig, baud, "option mode, over a full partition (its 64 pages erased as they come)", 2,
                           full2, 0);
  if (!full.ok) return;
  Goal(Name("update-erased", baud).c_str(), erased.ratio(), "x", "<=", slow ? 1.02 : 1.15);
  Goal(Name("update-over-full", baud).c_str(), full.ratio(), "x", "<=", slow ? 1.03 : 1.15);
  Goal(Name("commit-wait", baud).c_str(), full.endWaitMs, "ms", "<=", 15.0);
  if (rig.bench().emulatorGaps() || rig.bench().firmwareErrors())
    std::printf("note: %u emulator gap(s), %u firmware error(s) during the runs\n", rig.bench().emulatorGaps(),
                rig.bench().firmwareErrors());
}

// The 2.8 KB image into an erased partition (a fresh board) and over a full
// one: erasing only what the image needs makes the two nearly alike.
void SmallImage(uint32_t baud, const char* gatewayHex) {
  BenchOptions o = SystemRig::DefaultOptions();
  o.pcBaud = baud;
  const std::string full2 = std::string(SYSTEM_FIXTURES) + "/lumiqo2-full.hex";
  const std::string small2 = std::string(XFU_FIRMWARE_DIR) + "/lumiqo2.hex";
  std::printf("lumiqo2.hex (2.8 KB) at %u Bd: into an erased partition and over a full one (goal: over a full one "
              "<= into an erased one + 20 ms)\n", baud);
  double intoErased = 0;
  {
    SystemRig rig(XFU_FIRMWARE_DIR, o);
    if (!Provision(rig, gatewayHex)) return;
    const Figures f = Run(rig, baud, "option mode, small image into an erased partition", 2, small2, 0);
    if (!f.ok) return;
    intoErased = f.virtMs;
  }
  SystemRig rig(XFU_FIRMWARE_DIR, o);
  if (!Provision(rig, gatewayHex)) return;
  if (!Run(rig, baud, "option mode, fills partition 2", 2, full2, 0).ok) return;
  rig.WaitRunningLight(2, 1, 2000 * kPsPerMs);
  rig.ResetGateway();
  if (!Run(rig, baud, "option mode, back to partition 1", 1, std::string(XFU_FIRMWARE_DIR) + "/lumiqo1.hex", 0).ok)
    return;
  rig.WaitRunningLight(1, 1, 2000 * kPsPerMs);
  rig.ResetGateway();
  const Figures f = Run(rig, baud, "option mode, small image over a full partition", 2, small2, 0);
  if (!f.ok) return;
  std::printf("  small image: over a full partition %.0f ms, into an erased one %.0f ms (+%.1f ms)\n", f.virtMs,
              intoErased, f.virtMs - intoErased);
  Goal(Name("small-over-full-minus-erased", baud).c_str(), f.virtMs - intoErased, "ms", "<=", 20.0);
}

}  // namespace

int main() {
  Series(19200, "gateway-provision.hex", true);
  Series(115200, "gateway-provision-115200.hex", false);
  SmallImage(19200, "gateway-provision.hex");
  SmallImage(115200, "gateway-provision-115200.hex");
  return 0;
}
