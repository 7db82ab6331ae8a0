// The real start-up stage (boot.bin) and provisioning image, run on the emulated target chip:
// which partition starts for each status byte and partition content, and that the image
// started runs properly on the state the stage leaves (clock set-up, veneers installed); the
// boundaries of the image rule and the status records (bsl_image.h), and the provisioned
// status page read back through bsl_image.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "bsl_image.h"
#include "boot_rig.h"
#include "trust_cases.h"
#include "twin/xmc1300/hex.h"

namespace boottest {
namespace {

enum class Content { Erased, Lumiqo1, Lumiqo2, Garbage };

struct Case {
  const char* name;
  int status;  // byte 0 of the status page; -1 = erased page
  Content p1, p2;
  Started expect;
};

const Case kCases[] = {
    {"status1_starts_partition1", 1, Content::Lumiqo1, Content::Lumiqo2, Started::Partition1},
    {"status2_starts_partition2", 2, Content::Lumiqo1, Content::Lumiqo2, Started::Partition2},
    {"erased_status_prefers_partition1", -1, Content::Lumiqo1, Content::Lumiqo2, Started::Partition1},
    {"zero_status_prefers_partition1", 0, Content::Lumiqo1, Content::Lumiqo2, Started::Partition1},
    {"erased_status_only_partition2_valid", -1, Content::Erased, Content::Lumiqo2, Started::Partition2},
    {"status1_but_partition1_erased_falls_back", 1, Content::Erased, Content::Lumiqo2, Started::Partition2},
    {"status2_but_partition2_garbage_falls_back", 2, Content::Lumiqo1, Content::Garbage, Started::Partition1},
    {"nothing_plausible_idles", 7, Content::Erased, Content::Garbage, Started::Idle},
    // An image linked for the other partition: its reset address lies outside, so it is refused.
    {"partition1_holding_partition2_build_is_refused", 1, Content::Lumiqo2, Content::Erased, Started::Idle},
    {"partition2_holding_partition1_build_is_refused", 2, Content::Erased, Content::Lumiqo1, Started::Idle},
    {"status2_only_partition1_valid_falls_back", 2, Content::Lumiqo1, Content::Erased, Started::Partition1},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BootStage : public ::testing::TestWithParam<Case> {};

void Place(Chip& chip, uint32_t addr, Content c) {
  std::vector<uint8_t> bytes;
  switch (c) {
    case Content::Erased:
      return;
    case Content::Lumiqo1:
      bytes = ReadFile("lumiqo1.bin");
      break;
    case Content::Lumiqo2:
      bytes = ReadFile("lumiqo2.bin");
      break;
    case Content::Garbage:  // stack pointer outside SRAM, even reset address
      bytes = {0x00, 0x10, 0x00, 0x30, 0x00, 0x40, 0x00, 0x10};
      break;
  }
  chip.loadFlash(addr, bytes.data(), bytes.size());
}

TEST_P(BootStage, StartsTheExpectedImage) {
  const Case& c = GetParam();
  Chip chip("target");
  const auto boot = ReadFile("boot.bin");
  ASSERT_FALSE(boot.empty());
  chip.loadFlash(kBoot, boot.data(), boot.size());
  Place(chip, kP1, c.p1);
  Place(chip, kP2, c.p2);
  if (c.status >= 0) {
    const uint8_t b = static_cast<uint8_t>(c.status);
    chip.loadFlash(kStatus, &b, 1);
  }
  chip.powerOn();
  chip.runUntil(20 * kPsPerMs);

  const uint32_t pc = chip.cpu().reg(15);
  EXPECT_EQ(Where(pc), c.expect) << "pc=0x" << std::hex << pc;
  EXPECT_FALSE(chip.cpu().lockedUp());
  EXPECT_EQ(chip.diag().firmwareErrors, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
  EXPECT_EQ(chip.diag().gaps, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
  if (c.expect == Started::Idle) {
    EXPECT_GE(pc, kBoot);
    EXPECT_LT(pc, kBoot + boot.size()) << "the idle loop is the stage's own";
    uint32_t veneer = 0;
    ASSERT_TRUE(chip.peek32(0x2000000C, veneer));
    EXPECT_EQ(veneer, 0u) << "nothing was started, nothing installed";
  } else {
    // The started image ran its own start-up: veneers in SRAM, clock at 32 MHz.
    uint32_t veneer = 0, clock = 0;
    ASSERT_TRUE(chip.peek32(0x2000000C, veneer));
    ASSERT_TRUE(chip.peek32(0x20003FFC, clock));
    EXPECT_NE(veneer, 0u);
    EXPECT_EQ(clock, 32000000u);
    EXPECT_EQ(chip.mclkHz(), 32000000u);
    EXPECT_LE(chip.cpu().msp(), 0x20000548u);
    EXPECT_GE(chip.cpu().msp(), 0x20000148u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BootStage, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The provisioning image as a whole: a fresh target starts lumiqo1 and keeps its flash.
TEST(Provisioning, FreshTargetStartsPartition1AndWritesNoFlash) {
  twin::xmc1300::HexImage image;
  std::string error;
  ASSERT_TRUE(twin::xmc1300::readIntelHexFile(kDir + "/target-provision.hex", image, error)) << error;
  Chip chip("target");
  for (const auto& [addr, bytes] : image.segments) chip.loadFlash(addr, bytes.data(), bytes.size());
  const std::vector<uint8_t> before = chip.flash();
  chip.powerOn();
  chip.runUntil(20 * kPsPerMs);
  EXPECT_EQ(Where(chip.cpu().reg(15)), Started::Partition1);
  EXPECT_TRUE(chip.flashOps().empty());
  EXPECT_TRUE(chip.flash() == before);
  EXPECT_EQ(chip.diag().firmwareErrors, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
}

// ---- the stage's decision, watched at the instant it jumps ---------------------------------
// The tests below look at the first instruction outside the ROM and the stage, not at where the
// image is 20 ms later: an image started with a boundary stack pointer may well crash after the
// jump, and the choice is the stage's, not the image's.

// The image rule's boundaries: lumiqo1 in partition 1 with header word 0 or 1 replaced, status 1,
// partition 2 erased, no records. Reset = base + 1 is a real start: lumiqo1's header words decode
// as register moves and run on into Reset_Handler, as the flasher's header does.
struct HeaderCase {
  const char* name;
  uint32_t sp, reset;
  Started expect;
};

constexpr uint32_t kSp = 0x20000548, kReset = kP1 + 0x19;

const HeaderCase kHeaderCases[] = {
    {"lumiqo1_as_built", kSp, kReset, Started::Partition1},
    {"sp_at_sram_base_refused", 0x20000000, kReset, Started::Idle},
    {"sp_at_sram_end_accepted", 0x20004000, kReset, Started::Partition1},
    {"sp_one_word_past_sram_refused", 0x20004004, kReset, Started::Idle},
    {"sp_not_word_aligned_refused", 0x20000546, kReset, Started::Idle},
    {"sp_in_flash_refused", 0x10004000, kReset, Started::Idle},
    {"reset_even_refused", kSp, kP1 + 0x18, Started::Idle},
    {"reset_just_past_partition_refused", kSp, kP1 + 0x4000 + 1, Started::Idle},
    {"reset_below_partition_refused", kSp, kP1 - 0xFF, Started::Idle},
    {"reset_at_base_plus_1_accepted", kSp, kP1 + 1, Started::Partition1},
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class BootHeaderRule : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(BootHeaderRule, StartsOnlyAPlausibleHeader) {
  const HeaderCase& c = GetParam();
  Chip chip("target");
  WithBoot(chip);
  auto image = ReadFile("lumiqo1.bin");
  ASSERT_GE(image.size(), 8u);
  bsl_put_le32(image.data(), c.sp);
  bsl_put_le32(image.data() + 4, c.reset);
  chip.loadFlash(kP1, image.data(), image.size());
  const uint8_t status = 1;
  chip.loadFlash(kStatus, &status, 1);
  const Jump j = RunToJump(chip);
  EXPECT_EQ(j.where, c.expect) << "pc=0x" << std::hex << j.pc;
  if (c.expect != Started::Idle) {
    EXPECT_EQ(j.pc, c.reset & ~1u) << "first instruction of the image is its reset address";
    EXPECT_EQ(chip.cpu().msp(), c.sp) << "the image starts on its own stack pointer";
  } else {
    // Refused means the stage kept the chip: not a jump to the bad address that faulted.
    EXPECT_NE(chip.state(), Chip::State::LockedUp);
    EXPECT_EQ(chip.cpu().ipsr(), 0u) << "in an exception handler";
    EXPECT_TRUE(j.pc >= kBoot && j.pc < kP1) << "pc=0x" << std::hex << j.pc << " is not in the start-up stage";
  }
  EXPECT_EQ(chip.diag().gaps, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootHeaderRule, ::testing::ValuesIn(kHeaderCases),
                         [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.name); });

// Status records: each partition holds its page-padded lumiqo build; a record is written over it
// (or not), then the flash is damaged (or not) after the record was taken.
enum class Rec { None, Valid, BadCheck };
enum class Damage { None, InsideRecorded, PastRecorded };

struct Side {
  Content content;
  Rec rec;
  Damage damage;
};

struct RecordCase {
  const char* name;
  int status;  // byte 0; -1 = erased (a page torn before byte 0 was programmed)
  Side p1, p2;
  Started expect;
};

constexpr Side kGood1{Content::Lumiqo1, Rec::Valid, Damage::None};
constexpr Side kGood2{Content::Lumiqo2, Rec::Valid, Damage::None};
constexpr Side kNone{Content::Erased, Rec::None, Damage::None};

const RecordCase kRecordCases[] = {
    {"recorded_partition1_starts", 1, kGood1, kGood2, Started::Partition1},
    {"recorded_partition2_starts", 2, kGood1, kGood2, Started::Partition2},
    {"damaged_partition1_not_started_partition2_is", 1, {Content::Lumiqo1, Rec::Valid, Damage::InsideRecorded},
     kGood2, Started::Partition2},
    {"damaged_partition2_not_started_partition1_is", 2, kGood1,
     {Content::Lumiqo2, Rec::Valid, Damage::InsideRecorded}, Started::Partition1},
    {"damaged_partition1_unrecorded_partition2_by_header_rule", 1,
     {Content::Lumiqo1, Rec::Valid, Damage::InsideRecorded}, {Content::Lumiqo2, Rec::None, Damage::None},
     Started::Partition2},
    {"both_damaged_idles", 1, {Content::Lumiqo1, Rec::Valid, Damage::InsideRecorded},
     {Content::Lumiqo2, Rec::Valid, Damage::InsideRecorded}, Started::Idle},
    {"bytes_past_the_recorded_length_do_not_count", 1, {Content::Lumiqo1, Rec::Valid, Damage::PastRecorded},
     kGood2, Started::Partition1},
    {"record_with_bad_check_is_ignored", 1, {Content::Lumiqo1, Rec::BadCheck, Damage::InsideRecorded}, kGood2,
     Started::Partition1},
    {"torn_status_byte_starts_recorded_partition1", -1, kGood1, kGood2, Started::Partition1},
    {"torn_status_byte_damaged_partition1_starts_partition2", -1,
     {Content::Lumiqo1, Rec::Valid, Damage::InsideRecorded}, kGood2, Started::Partition2},
    {"torn_status_byte_only_partition2", -1, kNone, kGood2, Started::Partition2},
    {"other_status_byte_recorded_partition1", 0x42, kGood1, kGood2, Started::Partition1},
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class BootRecords : public ::testing::TestWithParam<RecordCase> {};

// Places one side and returns its record (valid or not), for the status page.
void PlaceSide(Chip& chip, std::array<uint8_t, 256>& page, uint8_t partition, const Side& side) {
  const uint32_t base = bsl_partition_start(partition);
  std::vector<uint8_t> image;
  if (side.content == Content::Lumiqo1) image = PagePadded(ReadFile("lumiqo1.bin"));
  if (side.content == Content::Lumiqo2) image = PagePadded(ReadFile("lumiqo2.bin"));
  if (image.empty()) return;
  chip.loadFlash(base, image.data(), image.size());
  if (side.rec != Rec::None) {
    const uint32_t len = static_cast<uint32_t>(image.size());
    bsl_record_write(page.data(), partition, BslStatusRecord{len, bsl_crc32(image.data(), len), 1});
    if (side.rec == Rec::BadCheck) page[bsl_record_offset(partition) + 12] ^= 0x01;
  }
  if (side.damage == Damage::InsideRecorded) {
    // One bit in the middle of the image: its header still passes, only the CRC can tell.
    const uint32_t at = static_cast<uint32_t>(image.size() / 2);
    const uint8_t b = static_cast<uint8_t>(image[at] ^ 0x10);
    chip.loadFlash(base + at, &b, 1);
  } else if (side.damage == Damage::PastRecorded) {
    const uint8_t b = 0x00;
    chip.loadFlash(base + static_cast<uint32_t>(image.size()), &b, 1);
  }
}

TEST_P(BootRecords, TrustsARecordedPartitionOnlyIfItsCrcMatches) {
  const RecordCase& c = GetParam();
  Chip chip("target");
  WithBoot(chip);
  std::array<uint8_t, 256> page;
  page.fill(0xFF);
  if (c.status >= 0) page[0] = static_cast<uint8_t>(c.status);
  PlaceSide(chip, page, 1, c.p1);
  PlaceSide(chip, page, 2, c.p2);
  chip.loadFlash(kStatus, page.data(), page.size());
  const Jump j = RunToJump(chip);
  EXPECT_EQ(j.where, c.expect) << "pc=0x" << std::hex << j.pc;
  if (c.expect == Started::Idle) {
    chip.runUntil(chip.now() + 5 * kPsPerMs);
    EXPECT_TRUE(chip.cpu().sleeping()) << "the stage waits in its low-power loop";
  }
  EXPECT_FALSE(chip.cpu().lockedUp());
  EXPECT_EQ(chip.diag().gaps, 0u) << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
  EXPECT_TRUE(chip.flashOps().empty()) << "the stage never writes flash";
}

INSTANTIATE_TEST_SUITE_P(Cases, BootRecords, ::testing::ValuesIn(kRecordCases),
                         [](const ::testing::TestParamInfo<RecordCase>& i) { return std::string(i.param.name); });

// Trial start: partition 2 holds a newly recorded lumiqo2 (sequence 2) over a confirmed lumiqo1
// (sequence 1); the confirm entry, the reset cause, the flasher's start token and the other side
// vary. Watched at the jump: which partition, whether the watchdog runs with the trial bound and
// the lock-up reset is on, RSTSTAT and the token cleared.
enum class Cause { PowerOn, System, Watchdog, Lockup, Pin };
enum class Entry { Partition1, Partition2, Partition2Stale, None };
enum class Token { None, ForIt, ForAnOlderRecord };

struct TrialCase {
  const char* name;
  Entry entry;
  Cause cause;
  Token token;
  bool damaged1;  // partition 1's image no longer matches its record
  bool record2;   // partition 2 has a record (else: provisioned by other means, header rule only)
  Started expect;
  bool armed;
};

const TrialCase kTrialCases[] = {
    {"unconfirmed_power_on_arms_the_watchdog", Entry::Partition1, Cause::PowerOn, Token::None, false, true,
     Started::Partition2, true},
    {"unconfirmed_restart_after_its_commit_arms_the_watchdog", Entry::Partition1, Cause::System, Token::ForIt, false,
     true, Started::Partition2, true},
    {"unconfirmed_software_reset_starts_the_other", Entry::Partition1, Cause::System, Token::None, false, true,
     Started::Partition1, false},
    {"unconfirmed_watchdog_reset_starts_the_other", Entry::Partition1, Cause::Watchdog, Token::None, false, true,
     Started::Partition1, false},
    {"unconfirmed_lockup_reset_starts_the_other", Entry::Partition1, Cause::Lockup, Token::None, false, true,
     Started::Partition1, false},
    {"unconfirmed_pin_reset_starts_the_other", Entry::Partition1, Cause::Pin, Token::None, false, true,
     Started::Partition1, false},
    {"token_of_an_older_record_starts_the_other", Entry::Partition1, Cause::System, Token::ForAnOlderRecord, false,
     true, Started::Partition1, false},
    {"unconfirmed_watchdog_reset_other_damaged_tries_again", Entry::Partition1, Cause::Watchdog, Token::None, true,
     true, Started::Partition2, true},
    {"entry_of_an_older_record_is_no_confirm", Entry::Partition2Stale, Cause::Watchdog, Token::None, false, true,
     Started::Partition1, false},
    {"erased_entry_power_on_arms_the_watchdog", Entry::None, Cause::PowerOn, Token::None, false, true,
     Started::Partition2, true},
    {"confirmed_starts_without_watchdog", Entry::Partition2, Cause::PowerOn, Token::None, false, true,
     Started::Partition2, false},
    {"confirmed_after_its_own_watchdog_reset_stays", Entry::Partition2, Cause::Watchdog, Token::None, false, true,
     Started::Partition2, false},
    {"no_record_no_trial", Entry::Partition1, Cause::Watchdog, Token::None, false, false, Started::Partition2, false},
};

void PrintTo(const TrialCase& c, std::ostream* os) { *os << c.name; }

class BootTrial : public ::testing::TestWithParam<TrialCase> {};

Cause gCause = Cause::PowerOn;  // for the reset function RunToJump takes

TEST_P(BootTrial, StartsATrialOncePerCommitOrPowerOnAndRevertsAfterAnyOtherReset) {
  const TrialCase& c = GetParam();
  Chip chip("target");
  WithBoot(chip);
  std::array<uint8_t, 256> page;
  page.fill(0xFF);
  page[0] = 2;
  const auto p1 = PagePadded(ReadFile("lumiqo1.bin")), p2 = PagePadded(ReadFile("lumiqo2.bin"));
  chip.loadFlash(kP1, p1.data(), p1.size());
  chip.loadFlash(kP2, p2.data(), p2.size());
  const uint32_t crc1 = bsl_crc32(p1.data(), uint32_t(p1.size())), crc2 = bsl_crc32(p2.data(), uint32_t(p2.size()));
  bsl_record_write(page.data(), 1, BslStatusRecord{uint32_t(p1.size()), crc1, 1});
  if (c.record2) bsl_record_write(page.data(), 2, BslStatusRecord{uint32_t(p2.size()), crc2, 2});
  if (c.entry != Entry::None) {
    uint8_t* e = page.data() + BSL_CONFIRM_OFFSET;
    const bool two = c.entry != Entry::Partition1;
    bsl_put_le32(e, two ? 2 : 1);
    bsl_put_le32(e + 4, c.entry == Entry::Partition2 ? 2 : 1);
    bsl_put_le32(e + 8, two ? crc2 : crc1);
    bsl_put_le32(e + 12, bsl_confirm_check(e));
  }
  if (c.damaged1) {
    const uint8_t b = static_cast<uint8_t>(p1[p1.size() / 2] ^ 0x10);
    chip.loadFlash(kP1 + uint32_t(p1.size() / 2), &b, 1);
  }
  chip.loadFlash(kStatus, page.data(), page.size());
  chip.powerOn();
  // The stage ran since the power-on (RSTSTAT cleared) and the flasher may have left its token.
  chip.scu().setResetStatus(0);
  if (c.token != Token::None) bsl_token_write(chip.sram() + (BSL_TOKEN_ADDR - 0x20000000u), 2, c.token == Token::ForIt ? 2 : 1);
  gCause = c.cause;
  const Jump j = RunToJump(chip, 200 * kPsPerMs, [](Chip& ch) {
    switch (gCause) {
      case Cause::PowerOn: ch.powerOn(); break;
      case Cause::System: ch.systemReset(); break;
      case Cause::Watchdog: ch.watchdogReset(); break;
      case Cause::Lockup: ch.pinReset(ch.params().rstLockupBit); break;
      case Cause::Pin: ch.pinReset(31); break;  // a cause bit the stage has no name for
    }
  });
  EXPECT_EQ(j.where, c.expect) << "pc=0x" << std::hex << j.pc;
  EXPECT_EQ(chip.wdt().running(), c.armed);
  EXPECT_EQ((chip.scu().resetControl() >> chip.params().rstconLockupBit) & 1u, c.armed ? 1u : 0u)
      << "a trial image's lock-up resets the chip";
  if (c.armed) {
    EXPECT_EQ(chip.wdt().wub(), uint32_t(uint64_t{BOOT_TRIAL_MS} * 32768 / 1000)) << "the trial bound";
    EXPECT_EQ(chip.wdt().wlb(), 0u) << "a service is welcome at any time";
  }
  EXPECT_EQ(chip.scu().resetStatus(), 0u) << "the stage clears the reset cause it took";
  const uint8_t* token = chip.sram() + (BSL_TOKEN_ADDR - 0x20000000u);
  EXPECT_TRUE(std::all_of(token, token + BSL_TOKEN_LEN, [](uint8_t b) { return b == 0; })) << "the token speaks once";
  EXPECT_TRUE(chip.flashOps().empty()) << "the stage never writes flash";
  EXPECT_EQ(chip.diag().gaps + chip.diag().firmwareErrors, 0u)
      << (chip.diag().messages.empty() ? "" : chip.diag().messages[0]);
}

INSTANTIATE_TEST_SUITE_P(Cases, BootTrial, ::testing::ValuesIn(kTrialCases),
                         [](const ::testing::TestParamInfo<TrialCase>& i) { return std::string(i.param.name); });

// The status area on the stage: the newer sealed page names the partition; a page that does not
// check (torn) is passed over; a classic first page is read while no sealed page exists.
struct AreaCase {
  const char* name;
  int a, b;        // byte 0 of each page; 0: erased
  uint32_t seqA, seqB;  // 0: classic (no seal)
  bool tornB;
  Started expect;
};

const AreaCase kAreaCases[] = {
    {"newer_second_page", 1, 2, 1, 2, false, Started::Partition2},
    {"newer_first_page", 1, 2, 3, 2, false, Started::Partition1},
    {"torn_newer_page_is_passed_over", 1, 2, 1, 2, true, Started::Partition1},
    {"classic_first_page_alone", 2, 0, 0, 0, false, Started::Partition2},
    {"sealed_second_over_classic_first", 1, 2, 0, 1, false, Started::Partition2},
};

void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class BootArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(BootArea, TheNewerSealedPageDecides) {
  const AreaCase& c = GetParam();
  Chip chip("target");
  WithBoot(chip);
  const auto p1 = PagePadded(ReadFile("lumiqo1.bin")), p2 = PagePadded(ReadFile("lumiqo2.bin"));
  chip.loadFlash(kP1, p1.data(), p1.size());
  chip.loadFlash(kP2, p2.data(), p2.size());
  std::array<uint8_t, BSL_STATUS_AREA_LEN> area;
  area.fill(0xFF);
  const int named[2] = {c.a, c.b};
  const uint32_t seq[2] = {c.seqA, c.seqB};
  for (int i = 0; i < 2; ++i) {
    uint8_t* page = area.data() + BSL_STATUS_PAGE_LEN * i;
    if (named[i] == 0) continue;
    page[0] = static_cast<uint8_t>(named[i]);
    if (seq[i] == 0) continue;
    bsl_put_le32(page + BSL_STATUS_MAGIC_AT, BSL_STATUS_MAGIC);
    bsl_put_le32(page + BSL_STATUS_SEQUENCE_AT, seq[i]);
    bsl_put_le32(page + BSL_STATUS_CHECK_AT, bsl_status_check(page));
  }
  if (c.tornB) area[BSL_STATUS_PAGE_LEN + 200] = 0x00;  // a program cut before the seal's bytes
  chip.loadFlash(kStatus, area.data(), area.size());
  const Jump j = RunToJump(chip);
  EXPECT_EQ(j.where, c.expect) << "pc=0x" << std::hex << j.pc;
}

INSTANTIATE_TEST_SUITE_P(Cases, BootArea, ::testing::ValuesIn(kAreaCases),
                         [](const ::testing::TestParamInfo<AreaCase>& i) { return std::string(i.param.name); });

// The one table of trust cases (trust_cases.h), on the stage: the state in the status area's
// first page, sealed, as a board in the current form has it.
class TrustTable : public ::testing::TestWithParam<trust::Case> {};

trust::Case gTrustCase;

TEST_P(TrustTable, StartUpStage) {
  const trust::Case& c = GetParam();
  Chip chip("target");
  WithBoot(chip);
  const auto l1 = PagePadded(ReadFile("lumiqo1.bin")), l2 = PagePadded(ReadFile("lumiqo2.bin"));
  auto p1 = trust::PartitionBytes(c.p1.img, l1), p2 = trust::PartitionBytes(c.p2.img, l2);
  auto page = trust::StatePage(c, p1, p2, uint32_t(l1.size()), uint32_t(l2.size()));
  if (c.p1.img == trust::Img::Damaged) trust::Damage(p1, uint32_t(l1.size()));
  if (c.p2.img == trust::Img::Damaged) trust::Damage(p2, uint32_t(l2.size()));
  std::array<uint8_t, BSL_STATUS_AREA_LEN> area;
  area.fill(0xFF);
  bsl_status_seal(page.data(), area.data());
  std::copy(page.begin(), page.end(), area.begin());
  chip.loadFlash(kP1, p1.data(), p1.size());
  chip.loadFlash(kP2, p2.data(), p2.size());
  chip.loadFlash(kStatus, area.data(), area.size());
  chip.powerOn();
  chip.scu().setResetStatus(0);  // the stage ran since the power-on
  if (c.token) bsl_token_write(chip.sram() + (BSL_TOKEN_ADDR - 0x20000000u), c.named, c.named == 2 ? 2 : 1);
  gTrustCase = c;
  const Jump j = RunToJump(chip, 200 * kPsPerMs, [](Chip& ch) {
    if (gTrustCase.powerOn) ch.powerOn();
    else ch.systemReset();
  });
  const Started expect = c.starts == 1 ? Started::Partition1 : c.starts == 2 ? Started::Partition2 : Started::Idle;
  EXPECT_EQ(j.where, expect) << "pc=0x" << std::hex << j.pc;
  EXPECT_EQ(chip.wdt().running(), c.onTrial);
  EXPECT_TRUE(chip.flashOps().empty()) << "the stage never writes flash";
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustTable, ::testing::ValuesIn(trust::Cases()),
                         [](const ::testing::TestParamInfo<trust::Case>& i) { return std::string(i.param.name); });

// The provisioned status page, read with bsl_image.h: partition 1's record matches lumiqo1 as it
// lies in flash, and the stage's choice is partition 1.
TEST(Provisioning, StatusPageRecordsLumiqo1AsItLiesInFlash) {
  twin::xmc1300::HexImage image;
  std::string error;
  ASSERT_TRUE(twin::xmc1300::readIntelHexFile(kDir + "/target-provision.hex", image, error)) << error;
  Chip chip("target");
  chip.eraseAllFlash();
  for (const auto& [addr, bytes] : image.segments) chip.loadFlash(addr, bytes.data(), bytes.size());
  const auto at = [&](uint32_t addr) { return chip.flash().data() + (addr - twin::xmc1300::kFlashBase); };
  const uint8_t* area = at(BSL_STATUS_AREA_ADDR);
  ASSERT_TRUE(bsl_status_sealed(area)) << "a fresh target's first status page is in the sealed form";
  EXPECT_EQ(bsl_status_sequence(area), 1u);
  EXPECT_FALSE(bsl_status_sealed(area + BSL_STATUS_PAGE_LEN)) << "its second page is left erased";
  const uint8_t* page = bsl_status_current(area);
  const uint8_t* p1 = at(BSL_PARTITION1_START);
  const uint8_t* p2 = at(BSL_PARTITION2_START);

  EXPECT_EQ(page[0], 1);
  BslStatusRecord rec{};
  ASSERT_TRUE(bsl_record_read(page, 1, &rec)) << "partition 1's record does not check";
  const auto lumiqo1 = ReadFile("lumiqo1.bin");
  EXPECT_EQ(rec.length, PagePadded(lumiqo1).size()) << "lumiqo1's size rounded up to whole pages";
  EXPECT_EQ(rec.crc, bsl_crc32(p1, rec.length));
  EXPECT_EQ(rec.sequence, 1u);
  EXPECT_TRUE(std::equal(lumiqo1.begin(), lumiqo1.end(), p1));
  EXPECT_FALSE(bsl_record_read(page, 2, &rec)) << "partition 2 has no record on a fresh target";
  EXPECT_EQ(bsl_boot_choice(page, p1, p2), 1);
  EXPECT_TRUE(bsl_partition_confirmed(page, 1)) << "a provisioned image does not start on trial";
}

}  // namespace
}  // namespace boottest
