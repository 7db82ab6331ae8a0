// Power-loss and link-fault sweeps over whole updates: a clean update is run
// once to count its flash operations and time its end, then the same update
// is repeated from the same flash with one fault each (a power cut at flash
// operation k, a cut at an instant around the commit, a damaged byte), and
// every outcome is judged the same way:
//   - the target starts an image byte-equal to the old or the new one (never
//     nothing, never a damaged one);
//   - the host's result is success only if the new image is recorded and runs;
//   - a retry on the same link (no reset of either board) succeeds.
// Shared by the sweep tests and bench-sweeps (which prints the figures).
#pragma once

#include <functional>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "bsl_image.h"
#include "system_rig.h"

namespace systest {

inline std::string FwPath(const std::string& name) { return std::string(XFU_FIRMWARE_DIR) + "/" + name; }
inline std::string FixPath(const std::string& name) { return std::string(SYSTEM_FIXTURES) + "/" + name; }

// What the target's flash holds before the update, and what the update sends.
struct SweepStart {
  std::string name;
  std::vector<uint8_t> flash;    // the target's whole flash
  std::vector<uint8_t> oldImage;  // partition 1 as it runs
  std::vector<uint8_t> newImage;  // partition 2 as it must be after the update
  std::string hex;                // the update's file (for partition 2)
};

// The verdict on one faulty update.
struct SweepOutcome {
  uint32_t result = 0;   // the host's result of the faulty update
  int started = 0;       // partition the target started afterwards (0: none)
  bool startedGood = false;  // it is byte-equal to the old or the new image
  bool honest = false;       // success reported only with the new image recorded and running
  bool retryOk = false;      // the retry on the same link landed
  std::string why;           // what went wrong, empty when good
  bool good() const { return why.empty(); }
};

// A rig whose target flash is `start.flash`, powered on and listening.
inline std::unique_ptr<SystemRig> RigFrom(const SweepStart& start, std::string& error,
                                          BenchOptions options = SystemRig::DefaultOptions()) {
  auto rig = std::make_unique<SystemRig>(XFU_FIRMWARE_DIR, options);
  Bench& b = rig->bench();
  if (!b.loadHex(b.gateway(), FwPath("gateway-provision.hex"), error)) return nullptr;
  if (!b.loadHex(b.target(), FwPath("target-provision.hex"), error)) return nullptr;
  std::vector<uint8_t>& flash = b.target().flash();
  if (flash.size() != start.flash.size()) {
    error = "flash size differs";
    return nullptr;
  }
  flash = start.flash;
  b.powerOn();
  if (!rig->WaitListening(error)) return nullptr;
  return rig;
}

// The partition the start-up stage picks for the flash as it is now.
inline int BootChoice(SystemRig& rig) {
  const std::vector<uint8_t> status = rig.State();
  const std::vector<uint8_t> p1 = rig.Partition(1), p2 = rig.Partition(2);
  return bsl_boot_choice(status.data(), p1.data(), p2.data());
}

// Waits until the target runs the application of a partition and says which.
inline int RunningPartition(SystemRig& rig, Ps timeout) {
  const Ps limit = rig.bench().now() + timeout;
  while (rig.bench().now() < limit) {
    rig.bench().runFor(50 * kPsPerMs);
    const std::string at = Bench::imageAt(rig.target().cpu().reg(15));
    for (int p : {1, 2})
      if (at == "partition " + std::to_string(p) && rig.WaitRunningLight(p, 2, 1500 * kPsPerMs)) return p;
  }
  return 0;
}

// Judges the target after a faulty update with host result `result`, then
// retries the update on the same link.
inline SweepOutcome Judge(SystemRig& rig, const SweepStart& start, uint32_t result) {
  SweepOutcome o;
  o.result = result;
  // Let a cut target come back (100 ms) and boot; let a pending gateway wait run out.
  rig.bench().runFor(300 * kPsPerMs);
  o.started = RunningPartition(rig, 6000 * kPsPerMs);
  const int choice = BootChoice(rig);
  if (o.started == 0) {
    o.why = "no application runs (start-up choice " + std::to_string(choice) + ")";
  } else if (o.started == 1) {
    o.startedGood = rig.Partition(1) == start.oldImage;
    if (!o.startedGood) o.why = "partition 1 runs but differs from the old image";
  } else {
    o.startedGood = rig.Partition(2) == start.newImage;
    if (!o.startedGood) o.why = "partition 2 runs but differs from the new image";
  }
  const bool newRuns = o.started == 2 && o.startedGood && choice == 2;
  o.honest = result != 0 || newRuns;
  if (!o.honest && o.why.empty()) o.why = "success reported, but the new image does not run";

  // The retry: same boards, same link, no reset. Not needed when the new image
  // already runs (the interrupted update got as far as the commit): the same
  // update would then be refused as the running partition, rightly.
  if (newRuns) {
    o.retryOk = true;
    return o;
  }
  const UpdateResult r = rig.Update(2, start.hex, 0);
  const uint32_t retry = r.handshake != 0 ? r.handshake : r.download;
  const int after = retry == 0 ? RunningPartition(rig, 3000 * kPsPerMs) : 0;
  o.retryOk = retry == 0 && after == 2 && rig.Partition(2) == start.newImage && BootChoice(rig) == 2;
  if (!o.retryOk && o.why.empty())
    o.why = "retry failed: result " + std::to_string(retry) + ", running " + std::to_string(after);
  return o;
}

// The two starting points of the sweeps, each made once by real updates:
//  - "small over erased": a fresh target (lumiqo1 in 1, partition 2 erased), lumiqo2 into 2;
//  - "full over full": partition 2 holds a full 16 KB image, partition 1 runs; a
//    different full image into 2 (every sector erased, every page programmed).
inline bool MakeStart(int which, SweepStart& out, std::string& error) {
  uint32_t pages = 0;
  if (which == 0) {
    SweepStart small;
    small.name = "small-over-erased";
    small.hex = FwPath("lumiqo2.hex");
    SystemRig rig(XFU_FIRMWARE_DIR);
    if (!rig.Provision(error)) return false;
    small.flash = rig.target().flash();
    small.oldImage = rig.Partition(1);
    if (!ExpectedPartition(small.hex, 2, small.newImage, pages, error)) return false;
    out = small;
    return true;
  }
  SweepStart full;
  full.name = "full-over-full";
  full.hex = FixPath("lumiqo2-full-b.hex");
  {
    SystemRig rig(XFU_FIRMWARE_DIR);
    if (!rig.Provision(error)) return false;
    // Partition 2 full of another image, then partition 1 running again.
    const UpdateResult a = rig.Update(2, FixPath("lumiqo2-full.hex"), 0);
    if (a.handshake != 0 || a.download != 0) {
      error = "setting up the full partition failed";
      return false;
    }
    rig.bench().runFor(500 * kPsPerMs);
    rig.ResetGateway();
    const UpdateResult b = rig.Update(1, FwPath("lumiqo1.hex"), 0);
    if (b.handshake != 0 || b.download != 0) {
      error = "setting partition 1 back failed";
      return false;
    }
    rig.bench().runFor(500 * kPsPerMs);
    if (!rig.WaitRunningLight(1, 2, 2000 * kPsPerMs)) {
      error = "partition 1 does not run after the set-up";
      return false;
    }
    full.flash = rig.target().flash();
    full.oldImage = rig.Partition(1);
  }
  if (!ExpectedPartition(full.hex, 2, full.newImage, pages, error)) return false;
  out = full;
  return true;
}

inline bool MakeStarts(std::vector<SweepStart>& out, std::string& error) {
  for (int which : {0, 1}) {
    SweepStart s;
    if (!MakeStart(which, s, error)) return false;
    out.push_back(s);
  }
  return true;
}

// The clean update from `start`: how many flash operations it makes, and when
// the status page write (the commit) starts and ends; then the new image's
// confirm call after its restart (its status page write, program only: one
// operation). The sweeps cut at every operation of both.
struct CleanRun {
  uint64_t ops = 0;         // the update's, up to the host's result
  uint64_t confirmOps = 0;  // the confirm call's, after the restart
  Ps commitStart = 0, commitEnd = 0, confirmStart = 0, confirmEnd = 0;
  uint64_t allOps() const { return ops + confirmOps; }
};

inline bool Clean(const SweepStart& start, CleanRun& out, std::string& error) {
  auto rig = RigFrom(start, error);
  if (!rig) return false;
  const uint64_t before = rig->bench().targetFlashOps();
  const UpdateResult r = rig->Update(2, start.hex, 0);
  if (r.handshake != 0 || r.download != 0) {
    error = "the clean update failed: " + std::to_string(r.handshake) + "/" + std::to_string(r.download);
    return false;
  }
  out.ops = rig->bench().targetFlashOps() - before;
  const size_t updateOps = rig->target().flashOps().size();
  for (const auto& op : rig->target().flashOps())
    if (InStatusArea(op.address)) out.commitStart = op.start, out.commitEnd = op.end;
  if (out.commitStart == 0) {
    error = "no status page write in the clean update";
    return false;
  }
  const bool confirmed = rig->bench().runUntil(
      [&] { return bsl_partition_confirmed(rig->State().data(), 2); },
      2000 * kPsPerMs, 1 * kPsPerMs);
  if (!confirmed) {
    error = "the new image did not confirm itself after the clean update";
    return false;
  }
  out.confirmOps = rig->bench().targetFlashOps() - before - out.ops;
  const auto& ops = rig->target().flashOps();
  for (size_t i = updateOps; i < ops.size(); ++i)
    if (InStatusArea(ops[i].address)) out.confirmStart = ops[i].start, out.confirmEnd = ops[i].end;
  return true;
}

// One update from `start` with the target's power cut at its k-th flash
// operation (counted from the update's start), back 100 ms later.
inline SweepOutcome CutAtOp(const SweepStart& start, uint64_t k) {
  std::string error;
  auto rig = RigFrom(start, error);
  if (!rig) return SweepOutcome{0, 0, false, false, false, error};
  rig->bench().cutTargetPowerAtFlashOp(k, 100 * kPsPerMs);  // k operations from now
  const UpdateResult r = rig->Update(2, start.hex, 0);
  return Judge(*rig, start, r.handshake != 0 ? r.handshake : r.download);
}

// The same update with the power cut at virtual instant `at` (the clean run's
// clock: every run from the same flash is the same to the picosecond until the cut).
inline SweepOutcome CutAtInstant(const SweepStart& start, Ps at) {
  std::string error;
  auto rig = RigFrom(start, error);
  if (!rig) return SweepOutcome{0, 0, false, false, false, error};
  rig->bench().cutTargetPowerAt(at);
  rig->target().schedule(at + 100 * kPsPerMs, [t = &rig->target()] { t->powerOn(); });
  const UpdateResult r = rig->Update(2, start.hex, 0);
  return Judge(*rig, start, r.handshake != 0 ? r.handshake : r.download);
}

// The same update with one fault on the PC line.
inline SweepOutcome WithPcFault(const SweepStart& start,
                                std::function<twin::bench::PcFault(bool, uint64_t, uint8_t)> fault) {
  std::string error;
  auto rig = RigFrom(start, error);
  if (!rig) return SweepOutcome{0, 0, false, false, false, error};
  rig->bench().pcFault = std::move(fault);
  const UpdateResult r = rig->Update(2, start.hex, 0);
  rig->bench().pcFault = nullptr;
  return Judge(*rig, start, r.handshake != 0 ? r.handshake : r.download);
}


// A soak: `updates` updates in a row on one pair of boards, alternating
// between the partitions (lumiqo2 into 2, lumiqo1 into 1, ...), each with a
// random fault or none (a power cut at one of its flash operations, a dropped,
// flipped or delayed PC byte). After each: an application runs and it is
// byte-equal to what was last recorded; a failed update is retried on the same
// link until it lands (at most twice). Returns the number of bad outcomes and
// counts the faults that struck.
struct SoakResult {
  unsigned updates = 0, faults = 0, failedThenRetried = 0, bad = 0;
  std::string firstBad;
};

inline SoakResult Soak(uint32_t seed, unsigned updates) {
  SoakResult res;
  std::mt19937 rng(seed);
  SystemRig rig(XFU_FIRMWARE_DIR);
  std::string error;
  if (!rig.Provision(error)) {
    res.bad = 1;
    res.firstBad = error;
    return res;
  }
  std::vector<uint8_t> expect[3];
  uint32_t pages = 0;
  const std::string hex[3] = {"", FwPath("lumiqo1.hex"), FwPath("lumiqo2.hex")};
  expect[1] = rig.Partition(1);
  if (!ExpectedPartition(hex[2], 2, expect[2], pages, error)) return res;
  int running = 1;
  auto bad = [&](const std::string& why) {
    if (res.bad++ == 0) res.firstBad = "update " + std::to_string(res.updates) + ": " + why;
  };
  for (unsigned n = 0; n < updates; ++n) {
    const int p = 3 - running;
    ++res.updates;
    const unsigned kind = rng() % 4;  // 0: none, 1: power cut, 2: PC-line fault, 3: none
    uint64_t faultAt = 0;
    if (kind == 1) {
      rig.bench().cutTargetPowerAtFlashOp(1 + rng() % 12, 100 * kPsPerMs);  // counted from now
      ++res.faults;
    } else if (kind == 2) {
      faultAt = 1 + rng() % 2600;
      const int action = int(rng() % 3);
      const uint8_t mask = uint8_t(1u << (rng() % 8));
      auto done = std::make_shared<bool>(false);
      rig.bench().pcFault = [done, faultAt, action, mask](bool toGateway, uint64_t i, uint8_t) {
        twin::bench::PcFault f;
        if (!toGateway || *done || i != faultAt) return f;
        *done = true;
        f.action = action == 0 ? twin::bench::PcFault::Drop
                               : action == 1 ? twin::bench::PcFault::Corrupt : twin::bench::PcFault::Delay;
        f.xorMask = mask;
        f.delay = 40 * kPsPerMs;
        return f;
      };
      ++res.faults;
    }
    UpdateResult r = rig.Update(p, hex[p], 0);
    rig.bench().pcFault = nullptr;
    uint32_t result = r.handshake != 0 ? r.handshake : r.download;
    for (int retry = 0; retry < 2; ++retry) {
      rig.bench().runFor(300 * kPsPerMs);
      const int now = RunningPartition(rig, 6000 * kPsPerMs);
      if (now == 0) {
        bad("no application runs");
        return res;
      }
      if (rig.Partition(now) != expect[now]) {
        bad("partition " + std::to_string(now) + " runs but is not the image last recorded there");
        return res;
      }
      if (result == 0 && now != p) {
        bad("success reported but partition " + std::to_string(now) + " runs");
        return res;
      }
      if (now == p) break;  // landed (also when the host could not be told)
      ++res.failedThenRetried;
      r = rig.Update(p, hex[p], 0);
      result = r.handshake != 0 ? r.handshake : r.download;
    }
    const int now = RunningPartition(rig, 6000 * kPsPerMs);
    if (now != p) {
      bad("partition " + std::to_string(p) + " never landed (result " + std::to_string(result) + ")");
      return res;
    }
    running = p;
  }
  return res;
}

}  // namespace systest
