// The whole system in virtual time: halvex's download code (BSL_Init,
// BSL_DownloadHexFile) over an in-process link into the emulated gateway
// running ostrel, relayed over SPI to the emulated target running lumiqo and
// then sarnet, with the real provisioning images. Every update is checked
// against an independent reading of the HEX file, the status page, the
// partition left alone and the target's restart into the new image.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "halvex/errors.h"
#include "sweep.h"
#include "system_rig.h"
#include "trial.h"

namespace systest {
namespace {

std::string Fw(const std::string& name) { return std::string(XFU_FIRMWARE_DIR) + "/" + name; }
std::string Fix(const std::string& name) { return std::string(SYSTEM_FIXTURES) + "/" + name; }

class System : public testing::Test {
 protected:
  explicit System(BenchOptions options = SystemRig::DefaultOptions()) : rig(XFU_FIRMWARE_DIR, options) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(rig.Provision(error)) << error << " (build the firmware first: make firmware)";
    ASSERT_EQ(rig.StatusByte(), 1) << "the provisioned status page names partition 1";
    ASSERT_TRUE(rig.WaitRunningLight(1, 1, 1000 * kPsPerMs)) << rig.bench().statusLine();
  }

  void TearDown() override {
    for (Chip* chip : {&rig.gateway(), &rig.target()}) {
      EXPECT_EQ(chip->diag().gaps, 0u) << chip->name() << ": emulator gaps";
      EXPECT_EQ(chip->diag().firmwareErrors, 0u) << chip->name() << ": firmware errors";
    }
    if (HasFailure()) {
      std::string all;
      for (const auto& m : rig.bench().diagnostics()) all += m + "\n";
      ADD_FAILURE() << "bench: " << rig.bench().statusLine() << "\n" << all;
    }
  }

  // One update that must succeed: the console program's sequence, then every
  // visible effect on the target.
  void ExpectUpdate(int partition, const std::string& hex, uint32_t pagePauseMs) {
    SCOPED_TRACE("partition " + std::to_string(partition) + " <- " + hex);
    std::vector<uint8_t> expected;
    uint32_t pages = 0;
    std::string error;
    const std::vector<uint8_t> before = rig.Partition(partition);
    ASSERT_TRUE(ExpectedPartition(hex, partition, expected, pages, error, &before)) << error;
    const int other = partition == 1 ? 2 : 1;
    const std::vector<uint8_t> otherBefore = rig.Partition(other);
    const size_t firstOp = rig.target().flashOps().size();

    const UpdateResult r = rig.Update(partition, hex, pagePauseMs);
    ASSERT_EQ(r.handshake, 0u) << "handshake: " << GetErrorText(r.handshake);
    ASSERT_EQ(r.download, 0u) << "download: " << GetErrorText(r.download) << " " << rig.refusal;
    EXPECT_EQ(r.pages, pages);

    EXPECT_TRUE(rig.WaitRunningLight(partition, 2, 2000 * kPsPerMs))
        << "the target did not restart into partition " << partition << ": " << rig.bench().statusLine();
    EXPECT_EQ(rig.StatusByte(), partition);
    const std::vector<uint8_t> got = rig.Partition(partition);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != expected[i]) {
        ADD_FAILURE() << "partition " << partition << " differs from the image first at 0x" << std::hex
                      << PartitionStart(partition) + i << ": 0x" << int(got[i]) << " instead of 0x"
                      << int(expected[i]);
        break;
      }
    EXPECT_TRUE(rig.Partition(other) == otherBefore) << "partition " << other << " was touched";

    // The gateway's fixed waits must cover the target's flash work: no SPI
    // frame may start while an erase or page program is still busy.
    uint32_t overlaps = 0;
    SmallestFlashMarginMs(rig.bench(), rig.target().flashOps(), firstOp, &overlaps);
    EXPECT_EQ(overlaps, 0u) << "SPI frames while the target's flash was busy";
    for (size_t i = firstOp; i < rig.target().flashOps().size(); ++i) {
      const auto& op = rig.target().flashOps()[i];
      const bool inPartition =
          op.address >= PartitionStart(partition) && op.address < PartitionStart(partition) + BSL_PARTITION_SIZE;
      EXPECT_TRUE(inPartition || InStatusArea(op.address))
          << "flash operation at 0x" << std::hex << op.address << " outside partition " << partition;
    }
  }

  SystemRig rig;
};

struct Step {
  int partition;
  std::string hex;
};
struct Scenario {
  const char* name;
  uint32_t pagePauseMs;
  std::vector<Step> steps;
  bool slowestFlash = false;  // the target's flash at the slowest erase and write times the gateway's waits assume
};

BenchOptions ScenarioOptions(bool slowestFlash) {
  BenchOptions o = SystemRig::DefaultOptions();
  if (slowestFlash) {
    o.targetParams.pageEraseMs = 7.6;
    o.targetParams.blockWriteMs = 0.15;
  }
  return o;
}

// Updates in a row from the provisioned target (lumiqo1 running in partition
// 1), the gateway reset before each as on a desk.
const Scenario kScenarios[] = {
    // 16 KB each way, then a small image into the partition that holds the
    // full one, so all four sectors are erased inside the gateway's long wait.
    {"FullSizeThereAndBack", 0,
     {{2, Fix("lumiqo2-full.hex")}, {1, Fix("lumiqo1-full.hex")}, {2, Fw("lumiqo2.hex")}}},
    // A hole inside the image (sent as zero pages) and a last page used only
    // in part.
    {"SmallAndOddSized", 0, {{2, Fw("lumiqo2.hex")}, {1, Fix("lumiqo1-odd.hex")}}},
    // The dialogue's pacing: a 1000 ms pause after every page.
    {"DialoguePacing", 1000, {{2, Fw("lumiqo2.hex")}}},
    // The gateway's fixed waits still cover a full erase and each page at the
    // slowest flash timing they were sized for (7.6 ms per page erase, 0.15 ms
    // per 16-byte block; recalled data-sheet figures, not confirmed on silicon).
    {"SlowestFlash", 0, {{2, Fix("lumiqo2-full.hex")}, {1, Fw("lumiqo1.hex")}, {2, Fw("lumiqo2.hex")}}, true},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Updates : public System, public testing::WithParamInterface<Scenario> {
 protected:
  Updates() : System(ScenarioOptions(GetParam().slowestFlash)) {}
};

TEST_P(Updates, EachLandsAndTheTargetRestartsIntoIt) {
  bool first = true;
  for (const Step& s : GetParam().steps) {
    if (!first) rig.ResetGateway();
    first = false;
    ExpectUpdate(s.partition, s.hex, GetParam().pagePauseMs);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(System, Updates, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

// Flash slower than the data-sheet figures (7 ms per page erase, 0.1 ms per
// 16-byte block): the polling gateway waits for the flash, not for the clock,
// so a full partition over a full one still lands at 5x; past the gateway's
// bound after a pending reply (BSL_ERASE_BOUND_MS for the four-sector erase)
// the host gets the timeout reply, nothing is recorded and the old image runs.
struct SlowFlash {
  const char* name;
  double factor;
  uint32_t expected;  // the second update's result
};

void PrintTo(const SlowFlash& s, std::ostream* os) { *os << s.name; }

class SlowFlashUpdates : public testing::TestWithParam<SlowFlash> {};

TEST_P(SlowFlashUpdates, LandOrFailWithTheTimeoutReply) {
  const SlowFlash& c = GetParam();
  // Partition 2 full of one image, partition 1 running: the update under test
  // erases and programs the 64 pages of 2, each page's erase just before its write.
  SweepStart start;
  std::string error;
  ASSERT_TRUE(MakeStart(1, start, error)) << error;
  BenchOptions o = SystemRig::DefaultOptions();
  o.targetParams.pageEraseMs = 7.0 * c.factor;
  o.targetParams.blockWriteMs = 0.1 * c.factor;
  auto rig = RigFrom(start, error, o);
  ASSERT_TRUE(rig) << error;
  const UpdateResult r = rig->Update(2, start.hex, 0);
  ASSERT_EQ(r.handshake, 0u);
  EXPECT_EQ(r.download, c.expected) << GetErrorText(r.download);
  rig->bench().runFor(500 * kPsPerMs);
  const int running = c.expected == 0 ? 2 : 1;
  EXPECT_TRUE(rig->WaitRunningLight(running, 1, 8000 * kPsPerMs)) << rig->bench().statusLine();
  EXPECT_EQ(rig->StatusByte(), running);
  EXPECT_TRUE(rig->Partition(1) == start.oldImage);
  if (c.expected == 0) {
    EXPECT_TRUE(rig->Partition(2) == start.newImage);
  }
}

INSTANTIATE_TEST_SUITE_P(System, SlowFlashUpdates,
                         testing::Values(SlowFlash{"DataSheet", 1.0, 0}, SlowFlash{"ThreeTimes", 3.0, 0},
                                         SlowFlash{"FiveTimes", 5.0, 0},
                                         // Each page is erased alone: 12 x 7 ms and its program stay
                                         // within the bound for the ready marker; 40 x 7 ms = 280 ms
                                         // do not.
                                         SlowFlash{"TwelveTimes", 12.0, 0},
                                         SlowFlash{"BeyondTheBound", 40.0, BSL_ERR_TIMEOUT}),
                         [](const testing::TestParamInfo<SlowFlash>& i) { return std::string(i.param.name); });

// The running partition is refused with 0xE8 before anything is erased; the
// other partition then works on the same link, without a new handshake.
TEST_F(System, RunningPartitionRefusedThenTheOtherWorks) {
  const std::vector<uint8_t> p1 = rig.Partition(1), p2 = rig.Partition(2);
  const UpdateResult r = rig.Update(1, Fw("lumiqo1.hex"), 0, 2, Fw("lumiqo2.hex"));
  EXPECT_EQ(rig.firstAttempt, uint32_t(BSL_ERR_PARTITION));
  ASSERT_EQ(r.handshake, 0u);
  ASSERT_EQ(r.download, 0u) << GetErrorText(r.download);
  EXPECT_TRUE(rig.WaitRunningLight(2, 2, 2000 * kPsPerMs)) << rig.bench().statusLine();
  EXPECT_EQ(rig.StatusByte(), 2);
  EXPECT_TRUE(rig.Partition(1) == p1) << "the running partition was touched";
  std::vector<uint8_t> expected;
  uint32_t pages = 0;
  std::string error;
  ASSERT_TRUE(ExpectedPartition(Fw("lumiqo2.hex"), 2, expected, pages, error, &p2)) << error;
  EXPECT_TRUE(rig.Partition(2) == expected);
}

// A transfer that fails half way leaves the running image and the status
// page alone: after a power cycle the old application runs, and the same
// update then goes through.
struct Fault {
  const char* name;
  uint32_t expectedResult;
  void (*arm)(SystemRig&);
};

// PC->gateway byte index of page 3's first frame, byte 50: ']' + two headers
// + three pages of 272 bytes.
constexpr uint64_t kPage3Byte50 = 1 + 16 + 16 + 3 * 272 + 50;

const Fault kFaults[] = {
    {"CorruptedPageByte", BSL_ERR_CHECKSUM,
     [](SystemRig& rig) {
       rig.bench().pcFault = [](bool toGateway, uint64_t index, uint8_t) {
         twin::bench::PcFault f;
         if (toGateway && index == kPage3Byte50) f.action = twin::bench::PcFault::Corrupt, f.xorMask = 0x10;
         return f;
       };
     }},
    // The flasher answers a page before it programs it (the gateway holds the
    // next block meanwhile): the failure is the next block's reply, and the
    // partition is never recorded.
    {"PageProgramFailsAfterItsReply", BSL_ERR_PROGRAM,
     [](SystemRig& rig) { rig.target().failFlashOp(3, twin::xmc1300::NVM_E_NVM_FAIL); }},
    // A page that does not read erased is erased between its block's frames
    // (the gateway holds the second frame meanwhile): a failed erase is that
    // block's own reply, and the partition is never recorded.
    {"PageEraseFailsBetweenItsFrames", BSL_ERR_ERASE,
     [](SystemRig& rig) {
       const std::vector<uint8_t> used(4 * 256, 0x5A);
       rig.target().loadFlash(bsl_partition_start(2), used.data(), used.size());
       rig.target().failFlashOp(1, twin::xmc1300::NVM_E_NVM_FAIL);
     }},
    // A target without power drives no MISO; the line idles high (the
    // gateway's pull-up), so the gateway fetches 0xFF, which is never a final
    // reply, and answers its timeout reply instead.
    {"TargetPowerLossWhileProgramming", BSL_ERR_TIMEOUT,
     [](SystemRig& rig) {
       // The first operations are the emptiness-tested sector erases (none on
       // a fresh partition 2); cut the third page program.
       rig.target().cutPowerAtFlashOp(3);
     }},
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class Faults : public System, public testing::WithParamInterface<Fault> {};

TEST_P(Faults, OldImageKeepsRunningAndARetryWorks) {
  const std::vector<uint8_t> p1 = rig.Partition(1);
  GetParam().arm(rig);
  const UpdateResult r = rig.Update(2, Fw("lumiqo2.hex"), 0);
  ASSERT_EQ(r.handshake, 0u);
  if (GetParam().expectedResult == BSL_ERR_TIMEOUT && r.download == HOST_ERR_UNKNOWN) {
    // a host that predates the gateway's timeout reply calls it unexpected
  } else {
    EXPECT_EQ(r.download, GetParam().expectedResult) << GetErrorText(r.download);
  }
  EXPECT_EQ(rig.StatusByte(), 1);
  EXPECT_TRUE(rig.Partition(1) == p1);

  // Power cycle both boards, as the user would. First the rest of the last
  // frame leaves the PC's transmit buffer (the host may stop reading before
  // its bytes are all on the line), or the gateway would take them after its
  // reset.
  rig.bench().pcFault = nullptr;
  rig.bench().runFor(500 * kPsPerMs);
  rig.bench().powerOn();
  std::string error;
  ASSERT_TRUE(rig.WaitListening(error)) << error;
  EXPECT_TRUE(rig.WaitRunningLight(1, 2, 2000 * kPsPerMs)) << "old image not running: " << rig.bench().statusLine();
  ExpectUpdate(2, Fw("lumiqo2.hex"), 0);
}

INSTANTIATE_TEST_SUITE_P(System, Faults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

// An image that never confirms itself: recorded (the host rightly says so), started on trial,
// reset by the watchdog within the bound, and the old image runs again; its own confirm call
// makes that durable across a power cycle, and a good update then lands and stays.
TEST_F(System, ImageThatNeverConfirmsIsRevertedByTheWatchdog) {
  const std::vector<uint8_t> p1 = rig.Partition(1);
  const TrialRevert t = UpdateAndWatchTheRevert(rig, Fw("lumiqo2-noconfirm.hex"));
  ASSERT_TRUE(t.reverted) << t.why << ": " << rig.bench().statusLine();
  const double trialMs = double(t.watchdogReset - t.trialStart) / double(kPsPerMs);
  EXPECT_GE(trialMs, BOOT_TRIAL_MS - 1.0) << "reverted before the bound";
  EXPECT_LE(trialMs, BOOT_TRIAL_MS * 1.01 + 1.0) << "reverted late";
  EXPECT_TRUE(rig.WaitRunningLight(1, 2, 2000 * kPsPerMs)) << rig.bench().statusLine();
  EXPECT_TRUE(rig.Partition(1) == p1);
  const std::vector<uint8_t> page = rig.State();
  EXPECT_EQ(page[0], 1) << "the old image's confirm named it again";
  EXPECT_TRUE(bsl_partition_confirmed(page.data(), 1));
  EXPECT_TRUE(bsl_record_valid(page.data(), 2)) << "the failed image stays recorded (and unconfirmed)";

  // Power cycle: the old image starts at once and is left alone by the watchdog.
  const unsigned bites = rig.target().watchdogResets();
  rig.bench().runFor(100 * kPsPerMs);
  rig.bench().powerOn();
  std::string error;
  ASSERT_TRUE(rig.WaitListening(error)) << error;
  rig.bench().runFor(Ps(BOOT_TRIAL_MS) * kPsPerMs + 500 * kPsPerMs);
  EXPECT_EQ(rig.target().watchdogResets(), bites) << "the confirmed old image was put on trial";
  EXPECT_TRUE(rig.WaitRunningLight(1, 2, 2000 * kPsPerMs)) << rig.bench().statusLine();

  rig.ResetGateway();
  ExpectUpdate(2, Fw("lumiqo2.hex"), 0);
  rig.bench().runFor(Ps(BOOT_TRIAL_MS) * kPsPerMs + 500 * kPsPerMs);
  EXPECT_EQ(rig.target().watchdogResets(), bites) << "the good image was reverted";
  EXPECT_TRUE(rig.WaitRunningLight(2, 2, 2000 * kPsPerMs)) << rig.bench().statusLine();
  EXPECT_TRUE(bsl_partition_confirmed(rig.State().data(), 2));
}

// Images that fail their trial, each in one way, in both directions: recorded (the host
// rightly says so), then whatever the failure (a hang with interrupts off, the HardFault loop, a
// lock-up, a software reset at once or after 300 ms, a confirm after the bound, never a confirm
// but a hand-over to the flasher), the old image runs again, confirmed, and a good update of
// the same partition then lands and stays.
struct TrialFailure {
  const char* name;
  const char* image;  // lumiqo<p>-<image>.hex
  bool handsOver;     // an update's start byte reaches its flasher during the trial
};

const TrialFailure kTrialFailures[] = {
    {"HangsWithInterruptsOff", "hang", false},
    {"FaultsIntoTheHardFaultLoop", "fault", false},
    {"LocksUp", "lockup", false},
    {"ResetsItselfAtOnce", "reset-now", false},
    {"ResetsItselfAfter300ms", "reset-300ms", false},
    {"ConfirmsAfterTheBound", "confirm-late", false},
    {"NeverConfirmsButHandsOverToTheFlasher", "noconfirm", true},
};

struct TrialCase {
  TrialFailure failure;
  int target;  // the partition the failing image goes to; the other runs
  friend void PrintTo(const TrialCase& c, std::ostream* os) { *os << c.failure.name << " into " << c.target; }
};

class TrialFailures : public System, public testing::WithParamInterface<TrialCase> {};

TEST_P(TrialFailures, TheOldImageRunsAgainAndAGoodUpdateLands) {
  const TrialCase c = GetParam();
  const int t = c.target, old = 3 - t;
  if (old == 2) {
    // Partition 2 must run first: a good update there, then the gateway's reset.
    ExpectUpdate(2, Fw("lumiqo2.hex"), 0);
    rig.bench().runFor(50 * kPsPerMs);
    ASSERT_TRUE(rig.WaitRunningLight(2, 1, 2000 * kPsPerMs));
    rig.ResetGateway();
  }
  const std::vector<uint8_t> oldImage = rig.Partition(old);
  const std::string bad = Fw("lumiqo" + std::to_string(t) + "-" + c.failure.image + ".hex");
  const unsigned lockups = rig.target().lockupResets(), bites = rig.target().watchdogResets();
  const UpdateResult r = rig.Update(t, bad, 0);
  ASSERT_EQ(r.handshake, 0u);
  ASSERT_EQ(r.download, 0u) << "the failing image is recorded: " << GetErrorText(r.download);
  const std::string where = "partition " + std::to_string(t);
  ASSERT_TRUE(rig.bench().runUntil([&] { return Bench::imageAt(rig.target().cpu().reg(15)) == where; },
                                   1000 * kPsPerMs, 2 * kPsPerUs))
      << "the failing image never started";
  if (c.failure.handsOver) {
    // Within the trial: the update's start byte reaches the failing image's flasher, which
    // takes over the watchdog; the session is handed back without an update. The hand-back
    // keeps the trial (the flasher leaves the start token again): the same image starts on
    // trial once more, so asking never turns an image that would confirm into a revert;
    // this one never does, and its bound ends it.
    rig.bench().runFor(300 * kPsPerMs);
    rig.ResetGateway();
    BenchLink link(rig.bench());
    TComPort port;
    port.link = &link;
    port.readTimeoutMs = rig.readTimeoutMs;
    ASSERT_EQ(BSL_Init(&port), 0u) << "the failing image's listener did not hand over";
    const unsigned resets = rig.target().resets();
    EXPECT_EQ(BSL_HandBack(&port), THandBack::Restarted);
    ASSERT_TRUE(rig.bench().runUntil([&] { return rig.target().resets() > resets; }, 100 * kPsPerMs, kPsPerMs));
    ASSERT_TRUE(rig.bench().runUntil([&] { return Bench::imageAt(rig.target().cpu().reg(15)) == where; },
                                     1000 * kPsPerMs, 2 * kPsPerUs))
        << "the hand-back during the trial ended it: " << rig.bench().statusLine();
    EXPECT_EQ(rig.target().watchdogResets(), bites) << "the trial ended before its bound";
  }
  // Reverted for good: the old image runs, named and confirmed.
  const bool reverted = rig.bench().runUntil(
      [&] {
        const std::vector<uint8_t> s = rig.State();
        return bsl_named_partition(s.data()) == old && bsl_partition_confirmed(s.data(), uint8_t(old));
      },
      Ps(BOOT_TRIAL_MS + 3000) * kPsPerMs, 5 * kPsPerMs);
  ASSERT_TRUE(reverted) << rig.bench().statusLine();
  EXPECT_EQ(rig.target().lockupResets() - lockups, std::string(c.failure.image) == "lockup" ? 1u : 0u);
  const bool byTheBound = c.failure.image == std::string("hang") || c.failure.image == std::string("fault") ||
                          c.failure.image == std::string("confirm-late") || c.failure.handsOver;
  EXPECT_EQ(rig.target().watchdogResets() - bites, byTheBound ? 1u : 0u) << "ended by the trial's watchdog";
  ASSERT_TRUE(rig.WaitRunningLight(old, 2, 2000 * kPsPerMs)) << rig.bench().statusLine();
  EXPECT_TRUE(rig.Partition(old) == oldImage);
  // Stays reverted through a power cycle (the failed record is not tried again: the state
  // names the old image now).
  rig.bench().powerOn();
  rig.bench().runFor(Ps(BOOT_TRIAL_MS + 500) * kPsPerMs);
  ASSERT_TRUE(rig.WaitRunningLight(old, 2, 2000 * kPsPerMs)) << rig.bench().statusLine();
  rig.ResetGateway();
  ExpectUpdate(t, Fw("lumiqo" + std::to_string(t) + ".hex"), 0);
  rig.bench().runFor(Ps(BOOT_TRIAL_MS + 500) * kPsPerMs);
  EXPECT_TRUE(rig.WaitRunningLight(t, 2, 2000 * kPsPerMs)) << rig.bench().statusLine();
  EXPECT_TRUE(bsl_partition_confirmed(rig.State().data(), uint8_t(t)));
}

std::vector<TrialCase> TrialCases() {
  std::vector<TrialCase> v;
  for (const TrialFailure& f : kTrialFailures)
    for (int t : {2, 1}) v.push_back({f, t});
  return v;
}

INSTANTIATE_TEST_SUITE_P(System, TrialFailures, testing::ValuesIn(TrialCases()),
                         [](const testing::TestParamInfo<TrialCase>& i) {
                           return std::string(i.param.failure.name) + "Into" + std::to_string(i.param.target);
                         });

// The new image's confirm call whose write fails: it must leave the watchdog running, so the
// trial ends at its bound and the old image runs again, confirmed.
TEST_F(System, AConfirmWhoseWriteFailsLeavesTheTrialToItsBound) {
  const unsigned bites = rig.target().watchdogResets();
  const UpdateResult r = rig.Update(2, Fw("lumiqo2.hex"), 0);
  ASSERT_EQ(r.download, 0u);
  rig.target().failFlashOp(1, twin::xmc1300::NVM_E_VERIFY);  // the next one: the confirm's write
  const bool reverted = rig.bench().runUntil(
      [&] {
        const std::vector<uint8_t> s = rig.State();
        return bsl_named_partition(s.data()) == 1 && bsl_partition_confirmed(s.data(), 1);
      },
      Ps(BOOT_TRIAL_MS + 2000) * kPsPerMs, 5 * kPsPerMs);
  ASSERT_TRUE(reverted) << rig.bench().statusLine();
  EXPECT_EQ(rig.target().watchdogResets(), bites + 1) << "the trial ended by its watchdog";
  EXPECT_TRUE(rig.WaitRunningLight(1, 2, 2000 * kPsPerMs)) << rig.bench().statusLine();
}

// An update started during a trial: the partition on trial may be updated (with a full
// 16 KB image, longer than the trial bound: the flasher has taken the watchdog over), the one
// holding the last trusted image is refused with 0xE7; in both cases a trusted image runs after.
struct DuringTrial {
  const char* name;
  int select;          // the partition the new update asks for (the image on trial is in 2)
  const char* hex;
  uint32_t result;
  int runsAfter;
};

const DuringTrial kDuringTrial[] = {
    {"ThePartitionOnTrialTakesAFullImage", 2, "lumiqo2-full.hex", 0, 2},
    {"TheLastTrustedImageIsRefused", 1, "lumiqo1.hex", BSL_ERR_FALLBACK, 1},
};

class UpdateDuringATrial : public System, public testing::WithParamInterface<DuringTrial> {};

TEST_P(UpdateDuringATrial, EndsWithATrustedImageRunning) {
  const DuringTrial c = GetParam();
  const std::vector<uint8_t> p1 = rig.Partition(1);
  const UpdateResult r = rig.Update(2, Fw("lumiqo2-noconfirm.hex"), 0);
  ASSERT_EQ(r.download, 0u);
  ASSERT_TRUE(rig.bench().runUntil([&] { return Bench::imageAt(rig.target().cpu().reg(15)) == "partition 2"; },
                                   1000 * kPsPerMs, 20 * kPsPerUs));
  rig.bench().runFor(200 * kPsPerMs);  // well inside the trial bound
  rig.ResetGateway();
  const std::string hex = std::string(c.select == 1 ? XFU_FIRMWARE_DIR : SYSTEM_FIXTURES) + "/" + c.hex;
  const UpdateResult u = rig.Update(c.select, hex, 0);
  ASSERT_EQ(u.handshake, 0u);
  EXPECT_EQ(u.download, c.result) << GetErrorText(u.download);
  rig.bench().runFor(Ps(BOOT_TRIAL_MS + 1500) * kPsPerMs);
  EXPECT_TRUE(rig.WaitRunningLight(c.runsAfter, 2, 2000 * kPsPerMs)) << rig.bench().statusLine();
  if (c.runsAfter == 1) {
    EXPECT_TRUE(rig.Partition(1) == p1) << "the last trusted image was touched";
  }
  const std::vector<uint8_t> s = rig.State();
  EXPECT_EQ(bsl_named_partition(s.data()), c.runsAfter);
  EXPECT_TRUE(bsl_partition_confirmed(s.data(), uint8_t(c.runsAfter)));
}

INSTANTIATE_TEST_SUITE_P(System, UpdateDuringATrial, testing::ValuesIn(kDuringTrial),
                         [](const testing::TestParamInfo<DuringTrial>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace systest

namespace systest {
namespace {

// Where a run of the bench ends must not change what happens on the link.
// xmc-twin bench ends its runs at wall-clock instants; a run that ended a few
// tens of nanoseconds before the gateway started an SPI frame once lost the
// target's reply of that frame (the master read 0xFF).
TEST(RunBoundaries, ARunEndingJustBeforeAFrameChangesNothing) {
  // The start byte and a select header (the select's pending work, with the
  // second stage's load, is longer than this run, so only the echo comes back);
  // `cut` adds one run boundary.
  auto replies = [](Ps cut, std::vector<LogEntry>* log) {
    SystemRig rig(XFU_FIRMWARE_DIR);
    std::string error;
    EXPECT_TRUE(rig.Provision(error)) << error;
    Bench& b = rig.bench();
    b.pcWrite(BSL_START_BYTE);
    b.runFor(3 * kPsPerMs);
    std::vector<uint8_t> h(BSL_HEADER_LEN);
    bsl_build_header(h.data(), BSL_MODE_SELECT_PARTITION, bsl_select_value(2));
    b.pcWrite(h);
    if (cut > b.now()) b.runUntil(cut);
    b.runFor(10 * kPsPerMs);
    if (log) *log = b.log();
    return b.pcRead();
  };
  std::vector<LogEntry> log;
  const std::vector<uint8_t> reference = replies(0, &log);
  // The second transfers of header bytes 1..3, which carry the target's replies.
  std::vector<Ps> starts;
  unsigned frames = 0;
  for (const LogEntry& e : log)
    if (e.kind == LogEntry::SpiFrame && ++frames >= 5 && frames % 2 == 1 && frames <= 9) starts.push_back(e.start);
  ASSERT_FALSE(starts.empty());
  for (Ps start : starts)
    for (Ps before = 2000; before <= 200000; before += 2000) {
      const std::vector<uint8_t> got = replies(start - before, nullptr);
      ASSERT_EQ(got, reference) << "a run ending " << before / 1000 << " ns before the frame at " << start << " ps";
    }
}

// A board with a key: the flasher's manifest check and the start-up stage's check run on the
// application's 1 KB stack (0x20000144..0x20000548, the veneers below it). A signed update must
// leave its lowest bytes untouched.
TEST(SignedBoard, ChecksStayWithinTheApplicationsStack) {
  SystemRig rig(XFU_FIRMWARE_DIR);
  std::string error;
  ASSERT_TRUE(rig.Provision(error, true)) << error;
  constexpr uint32_t kBottom = 0x144, kFilled = 0x400;  // offsets in SRAM; the running light's stack lies above
  uint8_t* sram = rig.target().sram();
  std::fill(sram + kBottom, sram + kFilled, uint8_t{0xC5});
  const UpdateResult r = rig.Update(2, std::string(XFU_SIGNED_DIR) + "/lumiqo2-signed.hex", 0);
  ASSERT_EQ(r.download, 0u) << GetErrorText(r.download);
  ASSERT_TRUE(rig.WaitRunningLight(2, 2, 3000 * kPsPerMs)) << rig.bench().statusLine();
  uint32_t lowest = kFilled;
  for (uint32_t a = kBottom; a < kFilled; ++a)
    if (sram[a] != 0xC5) {
      lowest = a;
      break;
    }
  std::printf("deepest stack use of the signed update's checks: 0x%08X (%u bytes above the stack's bottom)\n",
              0x20000000u + lowest, lowest - kBottom);
  EXPECT_GE(lowest, kBottom + 64) << "the checks came within 64 bytes of the veneers";
}

}  // namespace
}  // namespace systest
