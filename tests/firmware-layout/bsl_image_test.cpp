// bsl_image.h on the host: the CRC-32 against zlib's values, the status record's write/read and
// its check, and bsl_boot_choice over small in-memory partitions. The same functions run in the
// start-up stage; boot_twin_test.cpp runs them there, on the real image.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bsl_image.h"
#include "trust_cases.h"

namespace {

constexpr uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(bsl_crc32(kCheck, sizeof kCheck) == 0xCBF43926u, "CRC-32 check value, at compile time too");

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(BslCrc32, MatchesZlib) {
  // Reference values from Python's zlib.crc32.
  const struct {
    const char* what;
    std::vector<uint8_t> data;
    uint32_t crc;
  } cases[] = {
      {"empty", {}, 0x00000000u},
      {"a", Bytes("a"), 0xE8B7BE43u},
      {"123456789", Bytes("123456789"), 0xCBF43926u},
      {"fox", Bytes("The quick brown fox jumps over the lazy dog"), 0x414FA339u},
      {"0..255", Counting(256), 0x29058C73u},
      {"4 KB of 0xFF (an erased sector)", std::vector<uint8_t>(4096, 0xFF), 0xF154670Au},
      {"16 KB of zeros (a full partition)", std::vector<uint8_t>(16384, 0x00), 0xAB54D286u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bsl_crc32(c.data.data(), c.data.size()), c.crc);
  }
}

TEST(BslCrc32, RunningFormEqualsOneCallAtEverySplit) {
  const auto data = Counting(256);
  for (size_t split = 0; split <= data.size(); ++split) {
    uint32_t crc = bsl_crc32_update(BSL_CRC32_INIT, data.data(), split);
    crc = bsl_crc32_update(crc, data.data() + split, data.size() - split);
    ASSERT_EQ(bsl_crc32_final(crc), 0x29058C73u) << "split at " << split;
  }
}

using Page = std::array<uint8_t, BSL_STATUS_PAGE_LEN>;

Page ErasedPage(uint8_t status = 0xFF) {
  Page p;
  p.fill(0xFF);
  p[0] = status;
  return p;
}

TEST(BslRecord, WriteThenReadBothPartitions) {
  Page page = ErasedPage(1);
  bsl_record_write(page.data(), 1, {0x900, 0xE387EE82u, 1});
  bsl_record_write(page.data(), 2, {0x4000, 0x12345678u, 0xFFFFFFFEu});
  EXPECT_EQ(page[0], 1) << "records leave byte 0 alone";
  for (size_t i = 1; i < 16; ++i) EXPECT_EQ(page[i], 0xFF) << "byte " << i;
  for (size_t i = 48; i < page.size(); ++i) ASSERT_EQ(page[i], 0xFF) << "byte " << i;

  BslStatusRecord r{};
  ASSERT_TRUE(bsl_record_read(page.data(), 1, &r));
  EXPECT_EQ(r.length, 0x900u);
  EXPECT_EQ(r.crc, 0xE387EE82u);
  EXPECT_EQ(r.sequence, 1u);
  ASSERT_TRUE(bsl_record_read(page.data(), 2, &r));
  EXPECT_EQ(r.length, 0x4000u);
  EXPECT_EQ(r.crc, 0x12345678u);
  EXPECT_EQ(r.sequence, 0xFFFFFFFEu);
  // Little-endian in target memory: the length 0x900 as the flasher and provisioning lay it out.
  EXPECT_EQ(page[16], 0x00);
  EXPECT_EQ(page[17], 0x09);
}

TEST(BslRecord, AnyFlippedBitIsNoRecord) {
  Page page = ErasedPage(1);
  bsl_record_write(page.data(), 1, {0x900, 0xE387EE82u, 7});
  BslStatusRecord r{};
  for (unsigned bit = 0; bit < 8 * BSL_RECORD_LEN; ++bit) {
    Page bad = page;
    bad[16 + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(bsl_record_read(bad.data(), 1, &r)) << "bit " << bit;
  }
}

TEST(BslRecord, WhatIsNoRecord) {
  BslStatusRecord r{};
  const Page erased = ErasedPage(1);
  EXPECT_FALSE(bsl_record_read(erased.data(), 1, &r)) << "erased page";
  Page zeros{};
  EXPECT_FALSE(bsl_record_read(zeros.data(), 1, &r)) << "all-zero page (salt)";
  Page page = ErasedPage(1);
  bsl_record_write(page.data(), 1, {0x900, 1, 1});
  EXPECT_FALSE(bsl_record_read(page.data(), 0, &r)) << "partition 0";
  EXPECT_FALSE(bsl_record_read(page.data(), 3, &r)) << "partition 3";
  // A record that checks but names a length no partition image can have.
  const struct {
    uint32_t length;
    bool ok;
  } lengths[] = {{0, false}, {7, false}, {8, true}, {BSL_PARTITION_SIZE, true}, {BSL_PARTITION_SIZE + 1, false}};
  for (const auto& l : lengths) {
    Page p = ErasedPage(1);
    bsl_record_write(p.data(), 1, {l.length, 0, 1});
    EXPECT_EQ(bsl_record_read(p.data(), 1, &r), l.ok) << "length " << l.length;
  }
}

// ---- bsl_boot_choice -------------------------------------------------------------------------

enum class Img { Erased, Good, WrongBase };  // WrongBase: built for the other partition
enum class Rec { None, Matches, Stale, BadCheck };

struct Side {
  Img img;
  Rec rec;
};

struct ChoiceCase {
  const char* name;
  uint8_t status;
  Side p1, p2;
  uint8_t expect;
};

std::vector<uint8_t> Partition(uint8_t partition, Img img) {
  std::vector<uint8_t> p(BSL_PARTITION_SIZE, 0xFF);
  if (img == Img::Erased) return p;
  const uint32_t linked = bsl_partition_start(img == Img::Good ? partition : static_cast<uint8_t>(3 - partition));
  bsl_put_le32(p.data(), 0x20000548u);
  bsl_put_le32(p.data() + 4, linked + 0x19);
  for (size_t i = 8; i < 0x900; ++i) p[i] = static_cast<uint8_t>(i * 7 + partition);
  bsl_put_le32(p.data() + BSL_CONFIRM_MARK_AT, BSL_CONFIRM_MARK);  // it confirms itself, as lumiqo does
  return p;
}

void Record(Page& page, uint8_t partition, const std::vector<uint8_t>& bytes, Rec rec) {
  if (rec == Rec::None) return;
  const uint32_t len = rec == Rec::Matches ? 0x900 : 0x800;
  uint32_t crc = bsl_crc32(bytes.data(), len);
  if (rec != Rec::Matches) crc ^= 1;  // flash changed after the record was taken
  bsl_record_write(page.data(), partition, {len, crc, partition});
  if (rec == Rec::BadCheck) page[bsl_record_offset(partition) + 12] ^= 0x80;
}

constexpr Side kGood{Img::Good, Rec::None}, kRecorded{Img::Good, Rec::Matches}, kStale{Img::Good, Rec::Stale},
    kErased{Img::Erased, Rec::None};

const ChoiceCase kChoices[] = {
    {"status1_both_good", 1, kGood, kGood, 1},
    {"status2_both_good", 2, kGood, kGood, 2},
    {"status_erased_names_1", 0xFF, kGood, kGood, 1},
    {"status_zero_names_1", 0, kGood, kGood, 1},
    {"status_erased_only_2", 0xFF, kErased, kGood, 2},
    {"status2_partition2_erased", 2, kGood, kErased, 1},
    {"status1_recorded", 1, kRecorded, kRecorded, 1},
    {"status2_recorded", 2, kRecorded, kRecorded, 2},
    {"status1_stale_falls_back", 1, kStale, kRecorded, 2},
    {"status2_stale_falls_back", 2, kRecorded, kStale, 1},
    {"stale_falls_back_to_unrecorded", 1, kStale, kGood, 2},
    {"both_stale", 1, kStale, kStale, 0},
    {"bad_check_is_header_rule_alone", 1, {Img::Good, Rec::BadCheck}, kGood, 1},
    {"nothing", 1, kErased, kErased, 0},
    {"recorded_but_header_erased", 1, {Img::Erased, Rec::Matches}, kGood, 2},
    {"builds_swapped", 1, {Img::WrongBase, Rec::None}, {Img::WrongBase, Rec::None}, 0},
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class BslBootChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(BslBootChoice, Choice) {
  const ChoiceCase& c = GetParam();
  Page page = ErasedPage(c.status);
  const auto p1 = Partition(1, c.p1.img), p2 = Partition(2, c.p2.img);
  Record(page, 1, p1, c.p1.rec);
  Record(page, 2, p2, c.p2.rec);
  EXPECT_EQ(bsl_boot_choice(page.data(), p1.data(), p2.data()), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Cases, BslBootChoice, ::testing::ValuesIn(kChoices),
                         [](const ::testing::TestParamInfo<ChoiceCase>& i) { return std::string(i.param.name); });

TEST(BslBootChoice, FullLengthRecordCoversTheLastByte) {
  Page page = ErasedPage(1);
  auto p1 = Partition(1, Img::Good);
  const auto p2 = Partition(2, Img::Erased);
  bsl_record_write(page.data(), 1, {BSL_PARTITION_SIZE, bsl_crc32(p1.data(), p1.size()), 1});
  EXPECT_EQ(bsl_boot_choice(page.data(), p1.data(), p2.data()), 1);
  p1.back() ^= 1;
  EXPECT_EQ(bsl_boot_choice(page.data(), p1.data(), p2.data()), 0);
}

// ---- the confirm entry ------------------------------------------------------------------------
// The page as the flasher's commit leaves it (byte 0 = the new partition, records, the rest
// erased), as a revert leaves it (byte 0 names the image that failed), and as the confirm call
// leaves it (it then goes, sealed, to the status area's other page). programOnly: the change
// clears bits only.
enum class Named { Running, Other, Erased };  // Erased: byte 0 = 0xFF, which names partition 1
enum class Before { Committed, Confirmed, NoRecord, Torn };

struct ConfirmCase {
  const char* name;
  Named named;
  Before before;
  bool writes;
  bool programOnly;  // the write changes only 1 bits to 0
};

const ConfirmCase kConfirms[] = {
    {"after_a_commit_programs_the_entry_only", Named::Running, Before::Committed, true, true},
    {"confirmed_and_named_writes_nothing", Named::Running, Before::Confirmed, false, true},
    {"after_a_revert_names_the_running_one", Named::Other, Before::Committed, true, false},
    {"unrecorded_and_named_writes_nothing", Named::Running, Before::NoRecord, false, true},
    {"unrecorded_but_not_named_sets_byte0", Named::Other, Before::NoRecord, true, false},
    {"unrecorded_partition1_under_an_erased_byte0_writes_nothing", Named::Erased, Before::NoRecord, false, true},
    {"recorded_partition1_under_an_erased_byte0_programs_only", Named::Erased, Before::Committed, true, true},
    {"torn_entry_is_finished_by_programming", Named::Running, Before::Torn, true, true},
};

void PrintTo(const ConfirmCase& c, std::ostream* os) { *os << c.name; }

class BslConfirm : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(BslConfirm, PageWrittenOnlyWhenNeededAndThenConfirmed) {
  const ConfirmCase& c = GetParam();
  const uint8_t running = c.named == Named::Erased ? 1 : 2;
  Page page = ErasedPage(c.named == Named::Erased ? 0xFF : c.named == Named::Running ? running : 3 - running);
  const auto p1 = Partition(1, Img::Good), p2 = Partition(2, Img::Good);
  Record(page, 3 - running, running == 2 ? p1 : p2, Rec::Matches);
  if (c.before != Before::NoRecord) Record(page, running, running == 2 ? p2 : p1, Rec::Matches);
  if (c.before == Before::Confirmed || c.before == Before::Torn) {
    Page done = page;
    ASSERT_TRUE(bsl_confirm_page(done.data(), running));
    const size_t keep = c.before == Before::Torn ? 7 : 16;  // a program step cut after 7 bytes of the entry
    std::copy_n(done.begin() + BSL_CONFIRM_OFFSET, keep, page.begin() + BSL_CONFIRM_OFFSET);
  }
  EXPECT_EQ(bsl_partition_on_trial(page.data(), running), c.before != Before::Confirmed && c.before != Before::NoRecord);
  const Page before = page;
  EXPECT_EQ(bsl_confirm_page(page.data(), running), c.writes);
  if (!c.writes) {
    EXPECT_TRUE(page == before) << "a page that needs no write is left as it is";
  }
  EXPECT_EQ(page[0], c.writes ? running : before[0]);
  EXPECT_FALSE(bsl_partition_on_trial(page.data(), running));
  EXPECT_EQ(bsl_partition_confirmed(page.data(), running), c.before != Before::NoRecord);
  EXPECT_TRUE(bsl_record_valid(page.data(), uint8_t(3 - running))) << "the other record is kept";
  bool onlyProgrammed = true;
  for (size_t i = 0; i < page.size(); ++i) onlyProgrammed = onlyProgrammed && (page[i] & ~before[i]) == 0;
  EXPECT_EQ(onlyProgrammed, c.programOnly);
  for (size_t i = 1; i < page.size(); ++i)
    if (i < BSL_CONFIRM_OFFSET || i >= BSL_CONFIRM_OFFSET + 16) {
      ASSERT_EQ(page[i], before[i]) << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BslConfirm, ::testing::ValuesIn(kConfirms),
                         [](const ::testing::TestParamInfo<ConfirmCase>& i) { return std::string(i.param.name); });

// An entry counts only for the record it names: another partition, an older sequence, another
// CRC, a damaged check, or the record itself gone.
TEST(BslConfirm, EntryMustMatchTheRecordItNames) {
  Page page = ErasedPage(2);
  const auto p2 = Partition(2, Img::Good);
  Record(page, 2, p2, Rec::Matches);
  ASSERT_TRUE(bsl_confirm_page(page.data(), 2));
  ASSERT_TRUE(bsl_partition_confirmed(page.data(), 2));
  struct Change { const char* what; size_t at; uint8_t x; };
  const Change changes[] = {
      {"partition word", BSL_CONFIRM_OFFSET, 0x03},  // 2 -> 1, check redone below
      {"sequence", BSL_CONFIRM_OFFSET + 4, 0x01},
      {"crc", BSL_CONFIRM_OFFSET + 8, 0x01},
      {"check", BSL_CONFIRM_OFFSET + 12, 0x01},
      {"the record's sequence", bsl_record_offset(2) + 8, 0x01},
  };
  for (const Change& ch : changes) {
    Page q = page;
    q[ch.at] ^= ch.x;
    if (ch.at < BSL_CONFIRM_OFFSET + 12 && ch.at >= BSL_CONFIRM_OFFSET)
      bsl_put_le32(q.data() + BSL_CONFIRM_OFFSET + 12, bsl_confirm_check(q.data() + BSL_CONFIRM_OFFSET));
    if (ch.at < BSL_CONFIRM_OFFSET)
      bsl_put_le32(q.data() + bsl_record_offset(2) + 12, bsl_record_check(q.data() + bsl_record_offset(2)));
    EXPECT_FALSE(bsl_partition_confirmed(q.data(), 2)) << ch.what;
    EXPECT_TRUE(bsl_partition_on_trial(q.data(), 2)) << ch.what;
  }
}

// ---- the status area: two pages written in turn -----------------------------------------------
using Area = std::array<uint8_t, BSL_STATUS_AREA_LEN>;

Area ErasedArea() {
  Area a;
  a.fill(0xFF);
  return a;
}

// A state page with byte 0 = `named`, sealed as the state after `area`'s current one.
Page NextState(const Area& area, uint8_t named) {
  Page p = ErasedPage(named);
  bsl_status_seal(p.data(), area.data());
  return p;
}

void Put(Area& area, unsigned index, const Page& page) {
  std::copy(page.begin(), page.end(), area.begin() + BSL_STATUS_PAGE_LEN * index);
}

TEST(BslStatusArea, TheNewerSealedPageHoldsTheState) {
  Area classic = ErasedArea();
  classic[0] = 2;
  EXPECT_EQ(bsl_status_current_index(classic.data()), 0u) << "classic page: read as it lies";
  EXPECT_EQ(bsl_status_next_index(classic.data()), 1u) << "the first write leaves the classic page whole";
  EXPECT_EQ(bsl_status_current(classic.data())[0], 2);

  Area area = classic;
  Put(area, 1, NextState(area, 1));
  EXPECT_EQ(bsl_status_current_index(area.data()), 1u);
  EXPECT_EQ(bsl_status_sequence(area.data() + BSL_STATUS_PAGE_LEN), 1u);
  Put(area, 0, NextState(area, 2));
  EXPECT_EQ(bsl_status_current_index(area.data()), 0u) << "sequence 2 over 1";
  EXPECT_EQ(bsl_status_next_index(area.data()), 1u);
  Put(area, 1, NextState(area, 1));
  EXPECT_EQ(bsl_status_current_index(area.data()), 1u);
  EXPECT_EQ(bsl_status_sequence(bsl_status_current(area.data())), 3u);

  // Any flipped bit of a sealed page unseals it.
  const Page sealed = NextState(area, 2);
  for (unsigned bit = 0; bit < 8 * BSL_STATUS_PAGE_LEN; ++bit) {
    Page bad = sealed;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(bsl_status_sealed(bad.data())) << "bit " << bit;
  }
  EXPECT_FALSE(bsl_status_sealed(ErasedPage().data()));
  Page zeros{};
  EXPECT_FALSE(bsl_status_sealed(zeros.data()));
}

// The proof by cutting, for the rule alone: a write of the next state, cut after any number of
// bytes of its erase or of its program (the rest of the page as before, erased, or programmed
// over the old bits), leaves the area's state either the old one or the new one, and the next
// write goes to the page the cut one was.
TEST(BslStatusArea, ACutWriteLeavesTheOldStateOrTheNew) {
  for (int start = 0; start < 3; ++start) {  // classic page only; classic + one sealed; two sealed
    Area area = ErasedArea();
    area[0] = 1;
    for (int w = 0; w < start; ++w) Put(area, bsl_status_next_index(area.data()), NextState(area, uint8_t(1 + w % 2)));
    const Page oldState(*reinterpret_cast<const Page*>(bsl_status_current(area.data())));
    const unsigned target = bsl_status_next_index(area.data());
    const Page next = NextState(area, 2);
    for (unsigned done = 0; done <= BSL_STATUS_PAGE_LEN; ++done) {
      for (int kind = 0; kind < 3; ++kind) {
        Area cut = area;
        uint8_t* page = cut.data() + BSL_STATUS_PAGE_LEN * target;
        for (unsigned i = 0; i < BSL_STATUS_PAGE_LEN; ++i) {
          if (kind == 0) page[i] = i < done ? 0xFF : page[i];                      // erase step cut
          else if (kind == 1) page[i] = i < done ? next[i] : 0xFF;                 // program after an erase
          else page[i] = i < done ? static_cast<uint8_t>(page[i] & next[i]) : page[i];  // program without one
        }
        const uint8_t* state = bsl_status_current(cut.data());
        const bool isOld = std::equal(oldState.begin(), oldState.end(), state);
        const bool isNew = std::equal(next.begin(), next.end(), state);
        ASSERT_TRUE(isOld || isNew) << "start " << start << " kind " << kind << " cut after " << done;
        // The new state only from a whole write (a program over an erased page needs no erase).
        if (isNew) {
          ASSERT_EQ(done, BSL_STATUS_PAGE_LEN) << "start " << start << " kind " << kind;
        }
        if (kind == 1 && done == BSL_STATUS_PAGE_LEN) {
          ASSERT_TRUE(isNew) << "start " << start;
        }
      }
    }
  }
}

// ---- the start-up stage's decision, and the flasher's refusal ---------------------------------
enum class St { Confirmed, Trial, NoRecord, Unmarked };  // Unmarked: Trial, but no confirm marker
enum class Tok { None, Names, Stale };

struct StartCase {
  const char* name;
  St chosen;           // partition 2, named in byte 0
  bool otherTrusted;   // partition 1
  bool powerOn;
  Tok token;
  uint8_t partition;   // what starts
  bool onTrial;
  uint8_t refused;     // bsl_protected_partition
  uint8_t reason;      // what the report says
};

const StartCase kStarts[] = {
    {"confirmed_starts_plainly", St::Confirmed, true, false, Tok::None, 2, false, 2, BSL_BOOT_NAMED},
    {"unrecorded_starts_plainly", St::NoRecord, true, false, Tok::None, 2, false, 2, BSL_BOOT_NAMED},
    {"trial_after_its_commit", St::Trial, true, false, Tok::Names, 2, true, 1, BSL_BOOT_TRIAL},
    {"trial_after_a_power_on", St::Trial, true, true, Tok::None, 2, true, 1, BSL_BOOT_TRIAL},
    {"trial_ended_by_any_other_reset", St::Trial, true, false, Tok::None, 1, false, 1, BSL_BOOT_TRIAL_FAILED},
    {"a_token_for_another_record_ends_it_too", St::Trial, true, false, Tok::Stale, 1, false, 1, BSL_BOOT_TRIAL_FAILED},
    {"failed_trial_without_a_fallback_tries_again", St::Trial, false, false, Tok::None, 2, true, 2, BSL_BOOT_TRIAL_AGAIN},
    {"trial_without_a_fallback_after_power_on", St::Trial, false, true, Tok::None, 2, true, 2, BSL_BOOT_TRIAL},
    // An image that does not confirm itself (no marker) starts as it always did: never on trial,
    // never reverted, and it is the one the flasher refuses.
    {"unmarked_never_on_trial_after_its_commit", St::Unmarked, true, false, Tok::Names, 2, false, 2, BSL_BOOT_NAMED},
    {"unmarked_after_any_reset_starts_as_always", St::Unmarked, true, false, Tok::None, 2, false, 2, BSL_BOOT_NAMED},
    {"unmarked_after_a_power_on", St::Unmarked, true, true, Tok::None, 2, false, 2, BSL_BOOT_NAMED},
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class BslBootDecision : public ::testing::TestWithParam<StartCase> {};

TEST_P(BslBootDecision, TableRow) {
  const StartCase& c = GetParam();
  Page page = ErasedPage(2);
  const auto p1 = Partition(1, c.otherTrusted ? Img::Good : Img::Erased);
  auto p2 = Partition(2, Img::Good);
  if (c.chosen == St::Unmarked) bsl_put_le32(p2.data() + BSL_CONFIRM_MARK_AT, 0);
  if (c.otherTrusted) Record(page, 1, p1, Rec::Matches);
  if (c.chosen != St::NoRecord) Record(page, 2, p2, Rec::Matches);
  if (c.chosen == St::Confirmed) {
    ASSERT_TRUE(bsl_confirm_page(page.data(), 2));
  }
  uint8_t token[BSL_TOKEN_LEN] = {};
  if (c.token != Tok::None) bsl_token_write(token, 2, c.token == Tok::Names ? 2u : 1u);  // Record's sequence: 2
  const ::BslBootStart start = bsl_boot_start(page.data(), p1.data(), p2.data(), c.powerOn, token);
  EXPECT_EQ(start.partition, c.partition);
  EXPECT_EQ(start.onTrial, c.onTrial);
  EXPECT_EQ(start.reason, c.reason);
  EXPECT_EQ(bsl_protected_partition(page.data(), p1.data(), p2.data()), c.refused);
  // The report the stage leaves of it reads back as written.
  uint8_t report[BSL_REPORT_LEN];
  bsl_boot_report_write(report, start, BSL_RESET_WATCHDOG, start.onTrial ? 2u : 0u);
  BslBootReport r{};
  ASSERT_TRUE(bsl_boot_report_read(report, &r));
  EXPECT_EQ(r.partition, c.partition);
  EXPECT_EQ(r.reason, c.reason);
  EXPECT_EQ(r.resetCause, BSL_RESET_WATCHDOG);
  EXPECT_EQ(r.sequence, start.onTrial ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BslBootDecision, ::testing::ValuesIn(kStarts),
                         [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST(BslBootDecision, TokenMustBeWholeAndNameTheRecord) {
  Page page = ErasedPage(2);
  const auto p2 = Partition(2, Img::Good);
  Record(page, 2, p2, Rec::Matches);
  uint8_t token[BSL_TOKEN_LEN];
  bsl_token_write(token, 2, 2);
  EXPECT_TRUE(bsl_token_names(token, page.data(), 2));
  EXPECT_FALSE(bsl_token_names(token, page.data(), 1)) << "another partition";
  for (unsigned bit = 0; bit < 8 * BSL_TOKEN_LEN; ++bit) {
    uint8_t bad[BSL_TOKEN_LEN];
    std::copy(token, token + BSL_TOKEN_LEN, bad);
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(bsl_token_names(bad, page.data(), 2)) << "bit " << bit;
  }
  uint8_t zeros[BSL_TOKEN_LEN] = {};
  EXPECT_FALSE(bsl_token_names(zeros, page.data(), 2)) << "SRAM after a power-on";
}

// ---- the decision with a signature check (a board with a key) ------------------------------------
// Partition 2 is named and recorded (confirmed or not); partition 1 as the row says. `refuses` is
// the partitions the check refuses (bit p); the check must be asked about exactly the
// unconfirmed partitions the stage would start, never about a confirmed one.
enum class Other { Confirmed, Unconfirmed, Erased };

struct CheckedCase {
  const char* name;
  bool chosenConfirmed;  // partition 2
  Other other;            // partition 1
  bool powerOn;
  unsigned refuses;      // bit p: the check refuses partition p
  uint8_t partition;
  bool onTrial;
  uint8_t reason;
  unsigned asked;        // bit p: the check was asked about p
};

const CheckedCase kChecked[] = {
    {"confirmed_is_never_checked", true, Other::Confirmed, true, 6, 2, false, BSL_BOOT_NAMED, 0},
    {"new_image_accepted_on_trial", false, Other::Confirmed, true, 0, 2, true, BSL_BOOT_TRIAL, 4},
    {"refused_falls_back_to_the_confirmed", false, Other::Confirmed, true, 4, 1, false, BSL_BOOT_UNSIGNED, 4},
    {"refused_without_a_fallback_starts_nothing", false, Other::Erased, true, 4, 0, false, BSL_BOOT_UNSIGNED, 4},
    {"refused_then_an_unconfirmed_fallback_is_checked", false, Other::Unconfirmed, true, 4, 1, true, BSL_BOOT_UNSIGNED,
     6},
    {"both_refused_starts_nothing", false, Other::Unconfirmed, true, 6, 0, false, BSL_BOOT_UNSIGNED, 6},
    {"failed_trial_reverts_without_a_check", false, Other::Confirmed, false, 6, 1, false, BSL_BOOT_TRIAL_FAILED, 0},
    {"failed_trial_without_a_fallback_is_checked_again", false, Other::Erased, false, 4, 0, false, BSL_BOOT_UNSIGNED, 4},
};

void PrintTo(const CheckedCase& c, std::ostream* os) { *os << c.name; }

class BslBootChecked : public ::testing::TestWithParam<CheckedCase> {};

TEST_P(BslBootChecked, TableRow) {
  const CheckedCase& c = GetParam();
  Page page = ErasedPage(2);
  const auto p1 = Partition(1, c.other == Other::Erased ? Img::Erased : Img::Good), p2 = Partition(2, Img::Good);
  if (c.other != Other::Erased) Record(page, 1, p1, Rec::Matches);
  Record(page, 2, p2, Rec::Matches);
  if (c.other == Other::Confirmed) {
    page[0] = 1;
    ASSERT_TRUE(bsl_confirm_page(page.data(), 1));
    page[0] = 2;
  }
  if (c.chosenConfirmed) {
    ASSERT_TRUE(bsl_confirm_page(page.data(), 2));
  }
  uint8_t token[BSL_TOKEN_LEN] = {};
  unsigned asked = 0;
  const ::BslBootStart start = bsl_boot_start(page.data(), p1.data(), p2.data(), c.powerOn, token, [&](uint8_t p) {
    asked |= 1u << p;
    return (c.refuses >> p & 1u) ? uint8_t{BSL_BOOT_UNSIGNED} : uint8_t{BSL_BOOT_TRIAL};
  });
  EXPECT_EQ(start.partition, c.partition);
  EXPECT_EQ(start.onTrial, c.onTrial);
  EXPECT_EQ(int(start.reason), int(c.reason));
  EXPECT_EQ(asked, c.asked);
}

INSTANTIATE_TEST_SUITE_P(Cases, BslBootChecked, ::testing::ValuesIn(kChecked),
                         [](const ::testing::TestParamInfo<CheckedCase>& i) { return std::string(i.param.name); });

// The rollback floor: absent (erased, or a page from before floors) reads 0, and it only rises.
TEST(BslFloor, ReadsZeroWhenAbsentAndNeverFalls) {
  Page page = ErasedPage(1);
  EXPECT_EQ(bsl_status_floor(page.data()), 0u) << "an erased field";
  std::fill(page.begin() + BSL_FLOOR_AT, page.begin() + BSL_FLOOR_AT + BSL_FLOOR_LEN, uint8_t{0});
  EXPECT_EQ(bsl_status_floor(page.data()), 0u) << "zeros";
  bsl_status_raise_floor(page.data(), 5);
  EXPECT_EQ(bsl_status_floor(page.data()), 5u);
  bsl_status_raise_floor(page.data(), 3);
  EXPECT_EQ(bsl_status_floor(page.data()), 5u) << "a lower counter never lowers it";
  bsl_status_raise_floor(page.data(), 0xFFFFFFFFu);
  EXPECT_EQ(bsl_status_floor(page.data()), 0xFFFFFFFFu);
  page[BSL_FLOOR_AT + 4] ^= 1;
  EXPECT_EQ(bsl_status_floor(page.data()), 0u) << "a value without its complement";
}

// ---- the one table of trust cases (trust_cases.h), on the native rule -------------------------
class TrustTable : public ::testing::TestWithParam<trust::Case> {};

TEST_P(TrustTable, NativeRule) {
  const trust::Case& c = GetParam();
  const auto image = [](uint8_t partition) {
    std::vector<uint8_t> img = Partition(partition, Img::Good);
    img.resize(0x900);
    return img;
  };
  auto p1 = trust::PartitionBytes(c.p1.img, image(1)), p2 = trust::PartitionBytes(c.p2.img, image(2));
  const auto page = trust::StatePage(c, p1, p2, 0x900, 0x900);
  if (c.p1.img == trust::Img::Damaged) trust::Damage(p1, 0x900);
  if (c.p2.img == trust::Img::Damaged) trust::Damage(p2, 0x900);
  uint8_t token[BSL_TOKEN_LEN] = {};
  if (c.token) bsl_token_write(token, c.named, c.named == 2 ? 2 : 1);
  const ::BslBootStart start = bsl_boot_start(page.data(), p1.data(), p2.data(), c.powerOn, token);
  EXPECT_EQ(start.partition, c.starts);
  EXPECT_EQ(start.onTrial, c.onTrial);
  const uint8_t refused = bsl_protected_partition(page.data(), p1.data(), p2.data());
  EXPECT_EQ(refused, c.refused);
  if (refused != 0) {
    EXPECT_EQ(refused == bsl_boot_choice(page.data(), p1.data(), p2.data()) ? BSL_ERR_PARTITION : BSL_ERR_FALLBACK,
              c.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustTable, ::testing::ValuesIn(trust::Cases()),
                         [](const ::testing::TestParamInfo<trust::Case>& i) { return std::string(i.param.name); });

}  // namespace
