// bench-sweeps: the power-loss and link-fault sweeps of the system tests, all
// cases, with the figures a reader wants: how many cases, how many ended well,
// and how the bad ones ended. Printed by `make test` with the other figures.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sweep.h"
#include "trial.h"

using namespace systest;

namespace {

struct Tally {
  unsigned cases = 0, good = 0, noStart = 0, damaged = 0, dishonest = 0, retry = 0, hostOk = 0, failedNewRuns = 0;
  void add(const SweepOutcome& o) {
    ++cases;
    if (o.good()) ++good;
    if (o.started == 0) ++noStart;
    else if (!o.startedGood) ++damaged;
    if (!o.honest) ++dishonest;
    if (!o.retryOk) ++retry;
    if (o.result == 0) ++hostOk;
    if (o.failedButNewRuns) ++failedNewRuns;
  }
  void print(const char* what) const {
    std::printf("  %-58s %4u cases, %4u good; host success %u; said failed but the new image runs %u; no image %u, "
                "damaged image %u, false success %u, retry failed %u\n",
                what, cases, good, hostOk, failedNewRuns, noStart, damaged, dishonest, retry);
  }
};

// Runs the cases side by side (each has its own bench) and tallies them in order.
Tally RunAll(const std::vector<std::function<SweepOutcome()>>& cases) {
  std::vector<SweepOutcome> out(cases.size());
  std::atomic<size_t> next{0};
  const unsigned n = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < n; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < cases.size();) out[i] = cases[i]();
    });
  for (auto& t : pool) t.join();
  Tally tally;
  for (const auto& o : out) tally.add(o);
  return tally;
}

}  // namespace

int main() {
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<SweepStart> starts;
  std::string error;
  if (!MakeStarts(starts, error)) {
    std::printf("bench-sweeps: %s\n", error.c_str());
    return 1;
  }
  unsigned bad = 0;
  // The cases the sweep tests ran (make test runs them first) are tallied from their records;
  // a start without fresh records for every chunk is run here.
  struct stat self {};
  const time_t built = stat("/proc/self/exe", &self) == 0 ? self.st_mtime : 0;
  for (const SweepStart& s : starts) {
    std::vector<SweepOutcome> recordedOps, recordedStatus;
    if (ReadRecords(s.name, kSweepChunks, built, recordedOps, recordedStatus)) {
      Tally t, ts;
      for (const auto& o : recordedOps) t.add(o);
      for (const auto& o : recordedStatus) ts.add(o);
      t.print((s.name + ": cut at each flash op (the sweep tests)").c_str());
      ts.print((s.name + ": status writes again, tears and second cuts").c_str());
      bad += t.cases - t.good + ts.cases - ts.good;
      continue;
    }
    CleanRun clean;
    if (!Clean(s, clean, error)) {
      std::printf("bench-sweeps: %s: %s\n", s.name.c_str(), error.c_str());
      return 1;
    }
    std::vector<std::function<SweepOutcome()>> cases, statusCases;
    for (uint64_t k = 1; k <= clean.allOps(); ++k) cases.push_back([&s, k] { return CutAtOp(s, k); });
    // The status writes again with every tear from 0 to 255 bytes in steps of 17, and with a
    // second cut in the power-up.
    for (uint64_t k : clean.statusOps) {
      for (int tear = 0; tear <= 255; tear += 17) statusCases.push_back([&s, k, tear] { return CutAtOp(s, k, tear); });
      statusCases.push_back([&s, k] { return CutAtOp(s, k, -1, true); });
    }
    const Tally t = RunAll(cases), ts = RunAll(statusCases);
    const std::string what = s.name + ": cut at each of " + std::to_string(clean.ops) + "+" +
                             std::to_string(clean.confirmOps) + " (confirm) flash ops";
    t.print(what.c_str());
    const std::string whatStatus = s.name + ": the " + std::to_string(clean.statusOps.size()) +
                                   " status writes, 16 tears, a second cut";
    ts.print(whatStatus.c_str());
    bad += t.cases - t.good + ts.cases - ts.good;
  }
  {
    CleanRun c;
    if (!Clean(starts[0], c, error)) return 1;
    // Every 50 us from 1 ms before the commit's write to 2 ms after it.
    std::vector<std::function<SweepOutcome()>> cases;
    for (Ps at = c.commitStart - kPsPerMs; at <= c.commitEnd + 2 * kPsPerMs; at += 50 * kPsPerUs)
      cases.push_back([&starts, at] { return CutAtInstant(starts[0], at); });
    const Tally t = RunAll(cases);
    t.print("power cut every 50 us around the commit");
    bad += t.cases - t.good;
  }
  {
    // One random fault per update on the PC line (drop, flip, delay at a random byte).
    std::mt19937 rng(20261224);
    std::vector<std::function<SweepOutcome()>> cases;
    for (unsigned n = 0; n < 60; ++n) {
      const uint64_t index = 1 + rng() % 2600;
      const int kind = int(rng() % 3);
      const uint8_t mask = uint8_t(1u << (rng() % 8));
      cases.push_back([&starts, index, kind, mask] {
        bool done = false;
        return WithPcFault(starts[0], [&done, index, kind, mask](bool toGateway, uint64_t i, uint8_t) {
          twin::bench::PcFault f;
          if (!toGateway || done || i != index) return f;
          done = true;
          f.action = kind == 0 ? twin::bench::PcFault::Drop
                               : kind == 1 ? twin::bench::PcFault::Corrupt : twin::bench::PcFault::Delay;
          f.xorMask = mask;
          f.delay = 40 * kPsPerMs;
          return f;
        });
      });
    }
    const Tally t = RunAll(cases);
    t.print("one random PC-line fault per update");
    bad += t.cases - t.good;
  }
  {
    // 200 alternating updates with random faults: 8 pairs of boards side by side, 25 updates each.
    std::vector<SoakResult> soaks(8);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < soaks.size(); ++i) pool.emplace_back([&soaks, i] { soaks[i] = Soak(1000 + i, 25); });
    for (auto& t : pool) t.join();
    SoakResult all;
    for (const SoakResult& r : soaks) {
      all.updates += r.updates, all.faults += r.faults, all.failedThenRetried += r.failedThenRetried;
      all.bad += r.bad;
      if (all.firstBad.empty()) all.firstBad = r.firstBad;
    }
    std::printf("  %-44s %4u updates, %u with a fault, %u failed and were retried on the same link, %u bad%s%s\n",
                "soak: alternating updates, random faults", all.updates, all.faults, all.failedThenRetried, all.bad,
                all.bad ? ": " : "", all.firstBad.c_str());
    bad += all.bad;
  }
  {
    // The trial start: an image that never confirms, from its first instruction to the
    // watchdog's reset, and on to the old image's first instruction (the start-up stage's CRCs).
    SystemRig rig(XFU_FIRMWARE_DIR);
    if (!rig.Provision(error)) {
      std::printf("bench-sweeps: %s\n", error.c_str());
      return 1;
    }
    const TrialRevert t = UpdateAndWatchTheRevert(rig, FwPath("lumiqo2-noconfirm.hex"));
    if (!t.reverted) {
      std::printf("  trial start: %s\n", t.why.c_str());
      ++bad;
    } else {
      std::printf("  %-44s bound %u ms (BOOT_TRIAL_MS, %u watchdog ticks); start to watchdog reset %.2f ms, "
                  "reset to the old image %.2f ms; revert %.2f ms after the start\n",
                  "trial start: image that never confirms", unsigned(BOOT_TRIAL_MS),
                  unsigned(uint64_t{BOOT_TRIAL_MS} * 32768 / 1000), double(t.watchdogReset - t.trialStart) / 1e9,
                  double(t.oldRunning - t.watchdogReset) / 1e9, double(t.oldRunning - t.trialStart) / 1e9);
    }
    rig.ResetGateway();
    Ps busy = 0;
    const Ps confirm = UpdateAndTimeTheConfirm(rig, FwPath("lumiqo2.hex"), busy);
    if (confirm == 0) {
      std::printf("  trial start: lumiqo2 did not confirm itself within the bound\n");
      ++bad;
    } else {
      std::printf("  %-44s confirmed %.2f ms after its start (status page write %.2f ms), %.0fx inside the bound\n",
                  "trial start: lumiqo2 confirms", double(confirm) / 1e9, double(busy) / 1e9,
                  double(BOOT_TRIAL_MS) * 1e9 / double(confirm));
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("  emulator wall time %.1f s; %u bad outcome(s)\n", s, bad);
  // Every case must end with an image byte-equal to the old or the new one, honestly reported, and
  // a retry that lands.
  std::printf("goal: sweeps-bad-outcomes %u <= 0 %s\n", bad, bad == 0 ? "met" : "missed");
  return 0;
}
