// The trial start on the whole system: an update with an image that never
// confirms itself (lumiqo2-noconfirm), watched until the watchdog reverts it.
// Shared by the system test and bench-sweeps (which prints the figures).
#pragma once

#include <string>

#include "bsl_image.h"
#include "system_rig.h"

namespace systest {

struct TrialRevert {
  uint32_t result = 0;       // the host's result of the update (0: recorded)
  Ps trialStart = 0;         // the target's first instruction in partition 2
  Ps watchdogReset = 0;      // the watchdog's reset
  Ps oldRunning = 0;         // the first instruction in partition 1 again
  bool reverted = false;     // all three seen, in that order, within the bounds
  std::string why;           // what was not seen
};

// From a target running partition 1: updates partition 2 with `hex` and waits
// (at most BOOT_TRIAL_MS + 2 s) for the watchdog's reset and the old image's return.
inline TrialRevert UpdateAndWatchTheRevert(SystemRig& rig, const std::string& hex) {
  TrialRevert t;
  Bench& b = rig.bench();
  Chip& target = rig.target();
  const unsigned bites = target.watchdogResets();
  const UpdateResult r = rig.Update(2, hex, 0);
  t.result = r.handshake != 0 ? r.handshake : r.download;
  if (t.result != 0) {
    t.why = "the update failed: " + std::to_string(t.result);
    return t;
  }
  const Ps bound = Ps(BOOT_TRIAL_MS) * kPsPerMs + 2000 * kPsPerMs;
  const Ps step = 20 * kPsPerUs;
  if (!b.runUntil([&] { return Bench::imageAt(target.cpu().reg(15)) == "partition 2"; }, 1000 * kPsPerMs, step)) {
    t.why = "the new image never started";
    return t;
  }
  t.trialStart = b.now();
  if (!b.runUntil([&] { return target.watchdogResets() != bites; }, bound, step)) {
    t.why = "no watchdog reset within " + std::to_string(bound / kPsPerMs) + " ms";
    return t;
  }
  t.watchdogReset = b.now();
  if (!b.runUntil([&] { return Bench::imageAt(target.cpu().reg(15)) == "partition 1"; }, 1000 * kPsPerMs, step)) {
    t.why = "the old image did not start after the watchdog reset";
    return t;
  }
  t.oldRunning = b.now();
  t.reverted = true;
  return t;
}

// From a target running partition 1: updates partition 2 with a confirming
// image and times its confirm call (first instruction to the end of the
// status page write). 0 when not seen within BOOT_TRIAL_MS.
inline Ps UpdateAndTimeTheConfirm(SystemRig& rig, const std::string& hex, Ps& writeBusy) {
  Bench& b = rig.bench();
  Chip& target = rig.target();
  const UpdateResult r = rig.Update(2, hex, 0);
  if (r.handshake != 0 || r.download != 0) return 0;
  const size_t ops = target.flashOps().size();
  if (!b.runUntil([&] { return Bench::imageAt(target.cpu().reg(15)) == "partition 2"; }, 1000 * kPsPerMs,
                  20 * kPsPerUs))
    return 0;
  const Ps start = b.now();
  if (!b.runUntil([&] { return target.flashOps().size() > ops; }, Ps(BOOT_TRIAL_MS) * kPsPerMs, 20 * kPsPerUs))
    return 0;
  const auto& op = target.flashOps().back();
  writeBusy = op.end - op.start;
  return op.end - start;
}

}  // namespace systest
