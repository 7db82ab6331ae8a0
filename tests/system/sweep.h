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

#include <cctype>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bsl_image.h"
#include "halvex/errors.h"
#include "halvex/query.h"
#include "system_rig.h"

namespace systest {

inline std::string FwPath(const std::string& name) { return std::string(XFU_FIRMWARE_DIR) + "/" + name; }
inline std::string FixPath(const std::string& name) { return std::string(SYSTEM_FIXTURES) + "/" + name; }
inline std::string SignedPath(const std::string& name) { return std::string(XFU_SIGNED_DIR) + "/" + name; }

// What the target's flash holds before the update, and what the update sends.
struct SweepStart {
  std::string name;
  std::vector<uint8_t> flash;     // the target's whole flash
  int target = 2;                 // the partition the update writes; the other one runs
  std::vector<uint8_t> oldImage;  // the running partition as it is
  std::vector<uint8_t> newImage;  // the target partition as it must be after the update
  std::string hex;                // the update's file
  // The new image fails its trial (it never confirms): it must end reverted, and
  // the retry then sends retryHex (a good image for the same partition).
  bool failsTrial = false;
  std::string retryHex;
  std::vector<uint8_t> retryImage;
  // The ROM's program routine erases first always (else only when it must).
  bool alwaysErase = false;
  // A board with a key: the rollback floor before and after the update (its confirm raises it);
  // after any cut it is one of the two, never lower.
  bool keyed = false;
  uint32_t floorBefore = 0, floorAfter = 0;
  // The new image confirms itself (the marker); false: built to the classic contract, it
  // starts without a trial and must never be reverted.
  bool confirms = true;
  int other() const { return 3 - target; }
};

// The verdict on one faulty update.
struct SweepOutcome {
  uint32_t result = 0;   // the host's result of the faulty update
  int started = 0;       // partition the target started afterwards (0: none)
  bool startedGood = false;  // it is byte-equal to the old or the new image
  bool honest = false;       // success reported only with the new image recorded and running
  bool retryOk = false;      // the retry on the same link landed
  bool failedButNewRuns = false;  // the host said failed, and the new image runs (a lost reply)
  std::string why;           // what went wrong, empty when good
  bool good() const { return why.empty(); }
};

// The sweep tests leave every outcome in a record file, so that bench-sweeps prints their
// figures instead of running the same cases again: one file per start and test chunk
// (XFU_SWEEP_RECORDS, shared by the sanitized and the optimised build: the outcomes are the
// same in both, in virtual time), one line per case: "op" or "status" (a status write again,
// with a tear or a second cut), then the outcome's fields.
inline std::string RecordFile(const std::string& startName, unsigned chunk) {
  std::string safe;
  for (char ch : startName) safe += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return std::string(XFU_SWEEP_RECORDS) + "/" + safe + "." + std::to_string(chunk);
}

class SweepRecorder {
 public:
  SweepRecorder(const std::string& startName, unsigned chunk) {
    std::filesystem::create_directories(XFU_SWEEP_RECORDS);
    out_.open(RecordFile(startName, chunk), std::ios::trunc);
  }
  void add(bool statusVariant, const SweepOutcome& o) {
    out_ << (statusVariant ? "status" : "op") << ' ' << o.result << ' ' << o.started << ' ' << o.startedGood << ' '
         << o.honest << ' ' << o.retryOk << ' ' << o.failedButNewRuns << ' ' << (o.good() ? 1 : 0) << '\n';
  }
  // Written whole: the bench takes only chunks that finished.
  void done() { out_ << "end\n"; }

 private:
  std::ofstream out_;
};

// The outcomes of a start from the records of all its chunks, when every chunk finished after
// `notBefore` (the reader's own build); false otherwise (run them yourself then).
inline bool ReadRecords(const std::string& startName, unsigned chunks, time_t notBefore, std::vector<SweepOutcome>& ops,
                        std::vector<SweepOutcome>& status) {
  for (unsigned c = 0; c < chunks; ++c) {
    const std::string path = RecordFile(startName, c);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || st.st_mtime < notBefore) return false;
    std::ifstream in(path);
    std::string kind;
    bool ended = false;
    while (in >> kind) {
      if (kind == "end") {
        ended = true;
        break;
      }
      SweepOutcome o;
      int good = 0;
      in >> o.result >> o.started >> o.startedGood >> o.honest >> o.retryOk >> o.failedButNewRuns >> good;
      if (!good) o.why = "bad";
      (kind == "status" ? status : ops).push_back(o);
    }
    if (!ended) return false;
  }
  return true;
}

// A rig whose target flash is `start.flash`, powered on and listening.
inline std::unique_ptr<SystemRig> RigFrom(const SweepStart& start, std::string& error,
                                          BenchOptions options = SystemRig::DefaultOptions()) {
  options.targetParams.programAlwaysErases = start.alwaysErase;
  auto rig = std::make_unique<SystemRig>(XFU_FIRMWARE_DIR, options);
  Bench& b = rig->bench();
  if (!b.loadHex(b.gateway(), FwPath("gateway-provision.hex"), error)) return nullptr;
  if (!b.loadHex(b.target(), FwPath("target-provision-nokey.hex"), error)) return nullptr;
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
    // Sampled over a while: a step of whole milliseconds can land on the SysTick veneer every time.
    std::string at;
    rig.bench().runUntil(
        [&] {
          at = Bench::imageAt(rig.target().cpu().reg(15));
          return at.rfind("partition ", 0) == 0;
        },
        2 * kPsPerMs, 7 * kPsPerUs);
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
  // An image that does not confirm itself must still run once a trial's bound has passed.
  if (!start.confirms) rig.bench().runFor(Ps(BOOT_TRIAL_MS + 500) * kPsPerMs);
  if (start.failsTrial) {
    // Reverted for good once the old image has confirmed itself again; each power-on
    // before that (a second cut) gives the failing image one more trial.
    const int old = start.other();
    rig.bench().runUntil(
        [&] {
          const std::vector<uint8_t> s = rig.State();
          return bsl_named_partition(s.data()) == old && bsl_partition_confirmed(s.data(), uint8_t(old));
        },
        3 * Ps(BOOT_TRIAL_MS + 1500) * kPsPerMs, 5 * kPsPerMs);
  }
  o.started = RunningPartition(rig, 6000 * kPsPerMs);
  const int choice = BootChoice(rig);
  const int t = start.target, old = start.other();
  if (o.started == 0) {
    o.why = "no application runs (start-up choice " + std::to_string(choice) + "): " + rig.bench().statusLine();
  } else if (o.started == old) {
    o.startedGood = rig.Partition(old) == start.oldImage;
    if (!o.startedGood) o.why = "partition " + std::to_string(old) + " runs but differs from the old image";
  } else {
    o.startedGood = rig.Partition(t) == start.newImage;
    if (!o.startedGood) o.why = "partition " + std::to_string(t) + " runs but differs from the new image";
    else if (start.failsTrial) o.why = "the image that fails its trial still runs";
  }
  if (start.keyed && o.why.empty()) {
    const uint32_t floor = bsl_status_floor(rig.State().data());
    if (floor != start.floorBefore && floor != start.floorAfter)
      o.why = "rollback floor " + std::to_string(floor) + ", neither " + std::to_string(start.floorBefore) + " nor " +
              std::to_string(start.floorAfter);
  }
  // What the board says of itself (halvex --info's queries) names what runs, whatever the cut left.
  if (o.started != 0 && o.why.empty()) {
    BenchLink link(rig.bench());
    TComPort port;
    port.link = &link;
    port.readTimeoutMs = rig.readTimeoutMs;
    BoardView view;
    const uint32_t asked = BSL_Init(&port) == 0 ? BSL_AskBoard(&port, AskDepth::Full, &view) : HOST_ERR_BSL_INIT;
    const bool back = asked == 0 && BSL_EndAtHeaderWait(&port);
    if (!back) {
      o.why = "the board did not answer the query: " + std::to_string(asked);
    } else if (view.Running() != o.started) {
      o.why = "the query names partition " + std::to_string(view.Running()) + ", but " + std::to_string(o.started) +
              " runs";
    } else if (view.partitions[size_t(o.started - 1)].state == PartitionState::Unconfirmed) {
      o.why = "the query calls the running partition neither confirmed, on trial nor unrecorded";
    } else if (RunningPartition(rig, 3000 * kPsPerMs) != o.started) {
      o.why = "asking the board changed what runs";
    }
  }
  const bool newRuns = o.started == t && o.startedGood && choice == t;
  o.failedButNewRuns = result != 0 && newRuns;
  // An image that fails its trial is recorded (the host rightly says so) and then reverted.
  o.honest = result != 0 || newRuns || start.failsTrial;
  if (!o.honest && o.why.empty()) o.why = "success reported, but the new image does not run";

  // The retry: same boards, same link, no reset. Not needed when the new image
  // already runs (the interrupted update got as far as the commit): the same
  // update would then be refused as the running partition, rightly.
  if (newRuns && !start.failsTrial) {
    o.retryOk = true;
    return o;
  }
  rig.bench().cutTargetPowerAtFlashOp(0);  // a second cut not taken yet: not in the retry
  const std::string& hex = start.failsTrial ? start.retryHex : start.hex;
  const std::vector<uint8_t>& image = start.failsTrial ? start.retryImage : start.newImage;
  const UpdateResult r = rig.Update(t, hex, 0);
  const uint32_t retry = r.handshake != 0 ? r.handshake : r.download;
  const int after = retry == 0 ? RunningPartition(rig, 3000 * kPsPerMs) : 0;
  o.retryOk = retry == 0 && after == t && rig.Partition(t) == image && BootChoice(rig) == t;
  if (!o.retryOk && o.why.empty())
    o.why = "retry failed: result " + std::to_string(retry) + ", running " + std::to_string(after);
  return o;
}

// The starting points of the sweeps, each made once by real updates, in both directions:
//  0 "small over erased": a fresh target (lumiqo1 in 1, partition 2 erased), lumiqo2 into 2;
//  1 "full over full": partition 2 holds a full 16 KB image, partition 1 runs; a
//    different full image into 2 (every sector erased, every page programmed);
//  2 "1 after 2": lumiqo2 runs confirmed in 2; an odd-sized image with a hole into 1;
//  3 "revert 2 after 1": a fresh target; lumiqo2-noconfirm into 2, which fails its trial;
//  4 "revert 1 after 2": lumiqo2 runs in 2; lumiqo1-noconfirm into 1.
//  5 "classic 2 after 1": a fresh target; lumiqo2-classic (no confirm call, no marker) into 2:
//    it starts without a trial and is never reverted;
//  6 "signed 1 after 2": a board with the development key, lumiqo2 signed with counter 1 runs
//    confirmed in 2 (floor 1); lumiqo1 signed with counter 2 into 1, whose confirm raises the
//    floor to 2 (the manifest block, the deferred erase, the digest at the end block);
//  7 "signed 2 after 1": a fresh board with the development key (floor 0); lumiqo2 signed with
//    counter 1 into 2, whose confirm raises the floor to 1.
// With alwaysErase the same under the other reading of the ROM's program routine.
inline constexpr int kSweepStarts = 8;
// The starts on a board with a key.
inline bool KeyedStart(int which) { return which == 6 || which == 7; }
// Starts swept under one reading of the ROM's program routine only: full-over-full (every page is
// already erased and written whole, so the other reading adds nothing) and the signed ones (the
// same page writes as the unsigned starts that are swept under both).
inline bool SweptOnce(int which) { return which == 1 || KeyedStart(which); }
// The sweep tests split each start into this many chunks (side by side under ctest).
inline constexpr unsigned kSweepChunks = 8;

inline bool UpdateAndSettle(SystemRig& rig, int partition, const std::string& hex, std::string& error) {
  const UpdateResult a = rig.Update(partition, hex, 0);
  if (a.handshake != 0 || a.download != 0) {
    error = "setting up: the update of partition " + std::to_string(partition) + " with " + hex + " failed (handshake " +
            std::to_string(a.handshake) + ", download " + std::to_string(a.download) + ")";
    return false;
  }
  rig.bench().runFor(500 * kPsPerMs);
  if (!rig.WaitRunningLight(partition, 2, 2000 * kPsPerMs)) {
    error = "setting up: partition " + std::to_string(partition) + " does not run after its update";
    return false;
  }
  rig.ResetGateway();
  return true;
}

inline bool MakeStart(int which, SweepStart& out, std::string& error, bool alwaysErase = false) {
  static const char* const kNames[kSweepStarts] = {"small-over-erased", "full-over-full", "1-after-2",
                                                   "revert-2-after-1", "revert-1-after-2", "classic-2-after-1",
                                                   "signed-1-after-2", "signed-2-after-1"};
  SweepStart st;
  st.name = std::string(kNames[which]) + (alwaysErase ? " (program always erases)" : "");
  st.alwaysErase = alwaysErase;
  BenchOptions options = SystemRig::DefaultOptions();
  options.targetParams.programAlwaysErases = alwaysErase;
  SystemRig rig(XFU_FIRMWARE_DIR, options);
  if (!rig.Provision(error, KeyedStart(which))) return false;
  switch (which) {
    case 0: st.hex = FwPath("lumiqo2.hex"); break;
    case 1:
      // Partition 2 full of another image, then partition 1 running again.
      if (!UpdateAndSettle(rig, 2, FixPath("lumiqo2-full.hex"), error)) return false;
      if (!UpdateAndSettle(rig, 1, FwPath("lumiqo1.hex"), error)) return false;
      st.hex = FixPath("lumiqo2-full-b.hex");
      break;
    case 2:
    case 4:
      if (!UpdateAndSettle(rig, 2, FwPath("lumiqo2.hex"), error)) return false;
      st.target = 1;
      st.hex = which == 2 ? FixPath("lumiqo1-odd.hex") : FwPath("lumiqo1-noconfirm.hex");
      break;
    case 3: st.hex = FwPath("lumiqo2-noconfirm.hex"); break;
    case 5:
      st.hex = FwPath("lumiqo2-classic.hex");
      st.confirms = false;
      break;
    case 6:
      if (!UpdateAndSettle(rig, 2, SignedPath("lumiqo2-signed.hex"), error)) return false;
      st.target = 1;
      st.hex = SignedPath("lumiqo1-signed-c2.hex");
      st.keyed = true;
      st.floorBefore = 1;
      st.floorAfter = 2;
      if (bsl_status_floor(rig.State().data()) != 1) {
        error = "setting up: the signed lumiqo2's confirm did not raise the floor to 1";
        return false;
      }
      break;
    case 7:
      st.hex = SignedPath("lumiqo2-signed.hex");
      st.keyed = true;
      st.floorBefore = 0;
      st.floorAfter = 1;
      if (bsl_status_floor(rig.State().data()) != 0) {
        error = "setting up: a freshly provisioned keyed board has a floor above 0";
        return false;
      }
      break;
    default: error = "no such start"; return false;
  }
  if (which == 3 || which == 4) {
    st.failsTrial = true;
    st.retryHex = FwPath(st.target == 1 ? "lumiqo1.hex" : "lumiqo2.hex");
  }
  st.flash = rig.target().flash();
  st.oldImage = rig.Partition(st.other());
  uint32_t pages = 0;
  const std::vector<uint8_t> before = rig.Partition(st.target);
  if (!ExpectedPartition(st.hex, st.target, st.newImage, pages, error, &before)) return false;
  if (st.failsTrial && !ExpectedPartition(st.retryHex, st.target, st.retryImage, pages, error, &before)) return false;
  out = st;
  return true;
}

inline bool MakeStarts(std::vector<SweepStart>& out, std::string& error) {
  for (bool alwaysErase : {false, true})
    for (int which = 0; which < kSweepStarts; ++which) {
      if (alwaysErase && SweptOnce(which)) continue;
      SweepStart s;
      if (!MakeStart(which, s, error, alwaysErase)) return false;
      out.push_back(s);
    }
  return true;
}

// The clean update from `start`: how many flash operations it makes, and when
// the status area write (the commit) starts and ends; then the status write
// after the restart: the new image's confirm call, or, for an image that fails
// its trial, the old image's confirm after the revert. The sweeps cut at every
// operation of both; statusOps lists those that write the status area.
struct CleanRun {
  uint64_t ops = 0;         // the update's, up to the host's result
  uint64_t confirmOps = 0;  // the confirm call's (or the revert's), after the restart
  Ps commitStart = 0, commitEnd = 0, confirmStart = 0, confirmEnd = 0;
  std::vector<uint64_t> statusOps;  // 1-based, counted as for CutAtOp
  uint64_t allOps() const { return ops + confirmOps; }
};

inline bool Clean(const SweepStart& start, CleanRun& out, std::string& error) {
  auto rig = RigFrom(start, error);
  if (!rig) return false;
  const uint64_t before = rig->bench().targetFlashOps();
  const size_t recordsBefore = rig->target().flashOps().size();
  const UpdateResult r = rig->Update(start.target, start.hex, 0);
  if (r.handshake != 0 || r.download != 0) {
    error = "the clean update failed: " + std::to_string(r.handshake) + "/" + std::to_string(r.download);
    return false;
  }
  out.ops = rig->bench().targetFlashOps() - before;
  const size_t updateOps = rig->target().flashOps().size();
  for (size_t i = recordsBefore; i < updateOps; ++i) {
    const auto& op = rig->target().flashOps()[i];
    if (InStatusArea(op.address) && op.kind == twin::xmc1300::FlashOp::Program && out.commitStart == 0)
      out.commitStart = op.start, out.commitEnd = op.end;
  }
  if (out.commitStart == 0) {
    error = "no status write in the clean update";
    return false;
  }
  // Which partition ends confirmed: the new image, or after a failed trial the old one. An
  // image that does not confirm itself writes nothing after its start: it must still run
  // after a trial's bound.
  const int settled = start.failsTrial ? start.other() : start.target;
  if (!start.confirms) {
    rig->bench().runFor(Ps(BOOT_TRIAL_MS + 500) * kPsPerMs);
    if (RunningPartition(*rig, 2000 * kPsPerMs) != settled || rig->bench().targetFlashOps() != before + out.ops) {
      error = "the image that does not confirm itself does not run on after the clean update";
      return false;
    }
  }
  const bool confirmed = !start.confirms || rig->bench().runUntil(
      [&] {
        const std::vector<uint8_t> s = rig->State();
        return bsl_named_partition(s.data()) == settled && bsl_partition_confirmed(s.data(), uint8_t(settled)) &&
               rig->bench().targetFlashOps() > before + out.ops;
      },
      Ps(BOOT_TRIAL_MS + 2000) * kPsPerMs, 1 * kPsPerMs);
  if (!confirmed) {
    error = "no confirm of partition " + std::to_string(settled) + " after the clean update";
    return false;
  }
  out.confirmOps = rig->bench().targetFlashOps() - before - out.ops;
  const auto& ops = rig->target().flashOps();
  for (size_t i = updateOps; i < ops.size(); ++i)
    if (InStatusArea(ops[i].address) && ops[i].kind == twin::xmc1300::FlashOp::Program)
      out.confirmStart = ops[i].start, out.confirmEnd = ops[i].end;
  // Operation numbers of the status writes (a program's erase step counts as its own).
  uint64_t k = 0;
  for (size_t i = recordsBefore; i < ops.size(); ++i) {
    const auto& op = ops[i];
    const unsigned steps = op.kind == twin::xmc1300::FlashOp::Program && op.erasedFirst ? 2 : 1;
    for (unsigned s = 0; s < steps; ++s) {
      ++k;
      if (InStatusArea(op.address)) out.statusOps.push_back(k);
    }
  }
  return true;
}

// One update from `start` with the target's power cut at its k-th flash
// operation (counted from the update's start), back 100 ms later. `tear`: how
// many bytes of the cut page are done (-1: the chip's default); with
// `secondCut` the first flash operation after the power comes back (in the
// power-up: a confirm, a revert's confirm) is cut too.
inline SweepOutcome CutAtOp(const SweepStart& start, uint64_t k, int tear = -1, bool secondCut = false) {
  std::string error;
  auto rig = RigFrom(start, error);
  if (!rig) return SweepOutcome{0, 0, false, false, false, false, error};
  if (tear >= 0) rig->target().setPowerCutTearBytes(unsigned(tear));
  if (secondCut) {
    auto armed = std::make_shared<bool>(true);
    Bench* b = &rig->bench();
    rig->bench().onPowerCut = [b, armed](const twin::xmc1300::PowerCut&) {
      if (!*armed) return;
      *armed = false;
      b->cutTargetPowerAtFlashOp(1, 100 * kPsPerMs);
    };
  }
  rig->bench().cutTargetPowerAtFlashOp(k, 100 * kPsPerMs);  // k operations from now
  const UpdateResult r = rig->Update(start.target, start.hex, 0);
  return Judge(*rig, start, r.handshake != 0 ? r.handshake : r.download);
}

// The same update with the power cut at virtual instant `at` (the clean run's
// clock: every run from the same flash is the same to the picosecond until the cut).
inline SweepOutcome CutAtInstant(const SweepStart& start, Ps at) {
  std::string error;
  auto rig = RigFrom(start, error);
  if (!rig) return SweepOutcome{0, 0, false, false, false, false, error};
  rig->bench().cutTargetPowerAt(at);
  rig->target().schedule(at + 100 * kPsPerMs, [t = &rig->target()] { t->powerOn(); });
  const UpdateResult r = rig->Update(start.target, start.hex, 0);
  return Judge(*rig, start, r.handshake != 0 ? r.handshake : r.download);
}

// The same update with one fault on the PC line.
inline SweepOutcome WithPcFault(const SweepStart& start,
                                std::function<twin::bench::PcFault(bool, uint64_t, uint8_t)> fault) {
  std::string error;
  auto rig = RigFrom(start, error);
  if (!rig) return SweepOutcome{0, 0, false, false, false, false, error};
  rig->bench().pcFault = std::move(fault);
  const UpdateResult r = rig->Update(start.target, start.hex, 0);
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
  const std::vector<uint8_t> before2 = rig.Partition(2);
  if (!ExpectedPartition(hex[2], 2, expect[2], pages, error, &before2)) return res;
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
