// bench-update: a 16 KB update at 19200 Bd through the whole emulated system
// (halvex's download code -> ostrel -> lumiqo/sarnet), in virtual time.
// Prints figures only; it asserts nothing.
//
// Wire time: every byte on the PC line in either direction costs 10 bit times
// (start, 8 data, stop) at 19200 Bd. Both directions count, because the host
// sends no block before the previous block's reply has arrived, so replies
// never overlap requests on the time line.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "system_rig.h"

using namespace systest;

namespace {

constexpr double kBaud = 19200.0;

double WireMs(uint64_t bytes) { return double(bytes) * 10.0 * 1000.0 / kBaud; }
double Ms(Ps d) { return double(d) / double(kPsPerMs); }

// Where the time of one update went, from the bench's event log: the gap on
// the PC line between the end of each block's last byte and the start of its
// reply (the reply byte itself counts as wire time).
struct Breakdown {
  double selectWaitMs = 0;  // select header -> its reply (erase inside)
  double pageWaitMs = 0;    // second frame -> its reply, summed over pages
  double otherWaitMs = 0;   // every other block -> its reply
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
    }
  }
  return b;
}

bool Run(SystemRig& rig, const char* title, int partition, const std::string& hex, uint32_t pagePauseMs) {
  const Ps from = rig.bench().now();
  const size_t firstOp = rig.target().flashOps().size();
  const auto wall0 = std::chrono::steady_clock::now();
  const UpdateResult r = rig.Update(partition, hex, pagePauseMs);
  const double wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (r.handshake != 0 || r.download != 0) {
    std::printf("%s: update failed (handshake %u, download %u)\n", title, r.handshake, r.download);
    return false;
  }
  const double virtMs = Ms(r.end - r.start);
  const double wireMs = WireMs(r.sent + r.received);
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
  std::printf("%s\n", title);
  std::printf("  image %s: %u pages to partition %d, page pause %u ms\n", hex.substr(hex.rfind('/') + 1).c_str(),
              r.pages, partition, pagePauseMs);
  std::printf("  bytes: %llu PC->gateway, %llu gateway->PC; wire time %.0f ms (both directions, 10 bits/byte)\n",
              static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.received), wireMs);
  std::printf("  update time (virtual, ']' to the end block's reply): %.0f ms = %.3fx the wire time\n", virtMs,
              virtMs / wireMs);
  std::printf("  waits for replies: select/erase %.0f ms, %u pages %.0f ms (%.1f ms each), other blocks %.0f ms\n",
              b.selectWaitMs, b.pages, b.pageWaitMs, b.pages ? b.pageWaitMs / b.pages : 0.0, b.otherWaitMs);
  std::printf("  the rest (host pauses, turnarounds): %.0f ms\n",
              virtMs - wireMs - b.selectWaitMs - b.pageWaitMs - b.otherWaitMs);
  std::printf("  target flash busy: %u page erases %.0f ms, %u page programs %.0f ms; smallest margin to the next "
              "SPI frame %.2f ms\n",
              erases, eraseBusyMs, programs, programBusyMs, margin < 1e299 ? margin : 0.0);
  std::printf("  emulator wall time: %.2f s (%.1fx faster than real time)\n", wallS, virtMs / 1000.0 / wallS);
  return true;
}

}  // namespace

int main() {
  SystemRig rig(XFU_FIRMWARE_DIR);
  std::string error;
  if (!rig.Provision(error)) {
    std::printf("bench-update: %s (build the firmware first: make firmware)\n", error.c_str());
    return 0;
  }
  const std::string full2 = std::string(SYSTEM_FIXTURES) + "/lumiqo2-full.hex";
  const std::string full1 = std::string(SYSTEM_FIXTURES) + "/lumiqo1-full.hex";
  std::printf("16 KB update at 19200 Bd through the emulated gateway and target (goal in option mode: <= 1.10x)\n");
  if (!Run(rig, "option mode (no page pause), into an erased partition", 2, full2, 0)) return 0;
  rig.ResetGateway();
  if (!Run(rig, "dialogue pacing (1000 ms page pause), partition held a small image", 1, full1, 1000)) return 0;
  rig.ResetGateway();
  if (!Run(rig, "option mode, over a full partition (all four sectors erased)", 2, full2, 0)) return 0;
  if (rig.bench().emulatorGaps() || rig.bench().firmwareErrors())
    std::printf("note: %u emulator gap(s), %u firmware error(s) during the runs\n", rig.bench().emulatorGaps(),
                rig.bench().firmwareErrors());
  return 0;
}
