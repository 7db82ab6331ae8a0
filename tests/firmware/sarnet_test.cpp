// Sarnet, the real flasher image, entered through the real application on
// the provisioned target (status page: partition 1 in use), driven by a
// scripted SPI master with the gateway's timing.
#include <ostream>
#include <algorithm>

#include "bsl_image.h"
#include "fw_bench.h"
#include "halvex/query.h"
#include "../firmware-layout/trust_cases.h"

namespace fwtest {
namespace {

using twin::xmc1300::FlashOp;

std::vector<uint8_t> Reply(uint8_t r) { return {r}; }

class Flasher : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.Provision();
    Prepare();
    ASSERT_TRUE(rig_.BootToListener());
    rig_.SendStart();
    ASSERT_TRUE(rig_.InFlasher()) << "the flasher did not start";
    opsAtStart_ = target().flashOps().size();
  }
  void TearDown() override { ExpectClean(rig_.bench()); }
  // Flash content a test needs before the boot.
  virtual void Prepare() {}

  Chip& target() { return rig_.target(); }
  std::vector<FlashOp> Ops() {
    return {target().flashOps().begin() + long(opsAtStart_), target().flashOps().end()};
  }
  std::vector<FlashOp> Ops(FlashOp::Kind kind) {
    std::vector<FlashOp> out;
    for (const FlashOp& op : Ops())
      if (op.kind == kind) out.push_back(op);
    return out;
  }
  void Fill(uint32_t addr, const std::vector<uint8_t>& bytes) { target().loadFlash(addr, bytes.data(), bytes.size()); }
  bool PageIs(uint32_t addr, const uint8_t* page) {
    return std::equal(page, page + 256, target().flash().begin() + long(addr - twin::xmc1300::kFlashBase));
  }
  // Selects partition 2 (erase included) and sends a program header.
  void SelectAndProgram(uint32_t headerAddress = kP2) {
    ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
    ASSERT_EQ(rig_.Relay(Program(headerAddress)), Reply(BSL_ACK));
  }
  static std::vector<uint8_t> Pattern(uint8_t seed) {
    std::vector<uint8_t> p(256);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(seed + i * 7);
    return p;
  }

  TargetRig rig_;
  size_t opsAtStart_ = 0;
};

// Header blocks while the flasher waits for a header: judged after all 16
// bytes (type, then mode, then checksum), and the flasher stays in step.
struct HeaderCase {
  const char* name;
  std::vector<uint8_t> block;
  uint8_t reply;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<uint8_t> With(std::vector<uint8_t> b, size_t i, uint8_t v) {
  b[i] = v;
  return b;
}
std::vector<uint8_t> BadSum(std::vector<uint8_t> b) {
  b.back() ^= 0x5A;
  return b;
}
std::vector<uint8_t> Resum(std::vector<uint8_t> b) {
  b[15] = bsl_header_checksum(b.data());
  return b;
}

class FlasherHeader : public Flasher, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(FlasherHeader, RepliesAfterTheLastByteOnly) {
  const HeaderCase& c = GetParam();
  EXPECT_EQ(rig_.Relay(c.block), Reply(c.reply));
  std::vector<uint8_t> expected(15, BSL_BYTE_OK);
  expected.push_back(c.reply);
  EXPECT_EQ(rig_.answers(), expected);
  // Still aligned and nothing selected: the next program header is refused whole.
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ERR_ADDRESS));
  EXPECT_TRUE(Ops().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sarnet, FlasherHeader,
    ::testing::Values(
        HeaderCase{"type3_good_checksum", With(Select(2), 0, 3), BSL_ERR_BLOCK_TYPE},
        HeaderCase{"type_before_mode_and_checksum", With(With(Select(2), 0, 5), 1, 7), BSL_ERR_BLOCK_TYPE},
        HeaderCase{"end_block_bad_checksum_taken_as_header", BadSum(Eot()), BSL_ERR_BLOCK_TYPE},
        HeaderCase{"mode1_good_checksum", Resum(With(Select(2), 1, 1)), BSL_ERR_MODE},
        HeaderCase{"mode_before_checksum", With(Select(2), 1, 9), BSL_ERR_MODE},
        HeaderCase{"select_bad_checksum", BadSum(Select(2)), BSL_ERR_CHECKSUM},
        HeaderCase{"checksum_covers_unused_bytes", With(Select(2), 9, 1), BSL_ERR_CHECKSUM},
        HeaderCase{"sixteen_zeros_is_a_program_header", std::vector<uint8_t>(16, 0), BSL_ERR_ADDRESS},
        HeaderCase{"program_before_any_select", Program(kP2), BSL_ERR_ADDRESS},
        HeaderCase{"select_partition_0", Select(0), BSL_ERR_ADDRESS},
        HeaderCase{"select_partition_3", Select(3), BSL_ERR_ADDRESS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flasher, RunningPartitionRefusedThenTheOtherOneWorks) {
  // The verdict needs the partitions' CRCs: a final reply after 0xCC.
  EXPECT_EQ(rig_.Relay(Select(1)), Reply(BSL_ERR_PARTITION));
  EXPECT_EQ(rig_.answers().back(), BSL_ERASE_PENDING);
  EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  EXPECT_EQ(rig_.answers().back(), BSL_ERASE_PENDING);
  EXPECT_TRUE(Ops().empty()) << "an empty partition needs no erase";
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
}

TEST_F(Flasher, RefusedSelectCancelsTheSelection) {
  ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  ASSERT_EQ(rig_.Relay(Select(1)), Reply(BSL_ERR_PARTITION));
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ERR_ADDRESS));
  ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  ASSERT_EQ(rig_.Relay(Select(7)), Reply(BSL_ERR_ADDRESS));
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ERR_ADDRESS));
}

// Partition 2 holds data in sector 1 (one word) and sector 3 (a page).
class FlasherUsedPartition : public Flasher {
 protected:
  void Prepare() override {
    Fill(kP2 + 0x1800, {0x12, 0x34, 0x56, 0x78});
    Fill(kP2 + 0x3F00, Pattern(3));
  }
};

// A classic program header (no length) erases the partition through its
// table, behind a pending reply; the select erases nothing.
TEST_F(FlasherUsedPartition, EraseSkipsEmptySectorsAndErasesUsedOnesWhole) {
  EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  EXPECT_TRUE(Ops().empty()) << "the select erases nothing";
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
  EXPECT_EQ(rig_.answers().back(), BSL_ERASE_PENDING);
  std::vector<uint32_t> erased;
  for (const FlashOp& op : Ops(FlashOp::Erase)) erased.push_back(op.address);
  std::vector<uint32_t> expected;
  for (uint32_t sector : {kP2 + 0x1000, kP2 + 0x3000})
    for (uint32_t page = 0; page < 16; ++page) expected.push_back(sector + page * 256);
  EXPECT_EQ(erased, expected);
  EXPECT_EQ(FlashByte(target(), kP2 + 0x1800), 0xFF);
  EXPECT_EQ(FlashByte(target(), kP2 + 0x3F00), 0xFF);
  EXPECT_TRUE(Ops(FlashOp::Program).empty());
}

TEST_F(FlasherUsedPartition, FailedEraseIsReportedAndBlocksProgramming) {
  target().failFlashOp(3, twin::xmc1300::NVM_E_NVM_FAIL);
  EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ERR_ERASE));
  EXPECT_EQ(Ops(FlashOp::Erase).size(), 3u) << "the erase stops at the failed page";
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ERR_ADDRESS));
  EXPECT_EQ(StatusByte(target()), 1);
}

// A program header with a length: only the image's pages are erased (one
// that reads erased is left alone) and the rest of the partition keeps its
// bytes; behind 0xCC at the header for a gateway with fixed waits, just
// before each page's write for one that polls.
class FlasherImagePages : public FlasherUsedPartition, public ::testing::WithParamInterface<bool> {};

TEST_P(FlasherImagePages, OnlyTheImagesPagesAreErased) {
  rig_.polling = GetParam();
  // 25 pages: the page with the word at 0x1800 is the last, the one at 0x3F00 is not the image's.
  std::vector<uint8_t> image = ReadImage("lumiqo2.bin");
  image.resize(25 * 256, 0);
  std::vector<uint8_t> header(16);
  bsl_build_program_header(header.data(), kP2, uint32_t(image.size()), bsl_crc32(image.data(), image.size()));
  ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  ASSERT_EQ(rig_.Relay(header), Reply(BSL_ACK_CHECKED));
  EXPECT_EQ(rig_.answers().back(), GetParam() ? BSL_ACK_CHECKED : BSL_ERASE_PENDING);
  for (size_t off = 0; off < image.size(); off += 256)
    ASSERT_EQ(rig_.RelayPage(image.data() + off), (std::vector<uint8_t>{BSL_ACK, BSL_ACK})) << off;
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ACK));
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 50 * kPsPerMs));
  std::vector<uint32_t> erased;
  for (const FlashOp& op : Ops(FlashOp::Erase))
    if (!InStatusArea(op.address)) erased.push_back(op.address);
  EXPECT_EQ(erased, std::vector<uint32_t>{kP2 + 0x1800});
  const std::vector<uint8_t> kept = Pattern(3);
  EXPECT_TRUE(PageIs(kP2 + 0x3F00, kept.data())) << "a page past the image was touched";
  EXPECT_EQ(StatusByte(target()), 2);
}

INSTANTIATE_TEST_SUITE_P(Sarnet, FlasherImagePages, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "polling" : "fixed_waits"); });

// Partition 2's table names a sector of partition 1 (the running image).
class FlasherDamagedTable : public Flasher {
 protected:
  void Prepare() override { Fill(kTable2 + 8, {0x00, 0x40, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00}); }
};

TEST_F(FlasherDamagedTable, TableOutsideThePartitionErasesNothing) {
  EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ERR_ERASE));
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ERR_ADDRESS));
}

TEST_F(Flasher, SecondFrameWithBadChecksumIsPendingThenFd) {
  SelectAndProgram();
  std::vector<uint8_t> page = Pattern(1);
  EXPECT_EQ(rig_.Relay(Frame1(page.data())), Reply(BSL_ACK));
  EXPECT_EQ(rig_.Relay(BadSum(Frame2(page.data()))), Reply(BSL_ERR_CHECKSUM));
  EXPECT_EQ(rig_.answers().back(), BSL_PROGRAM_PENDING);
  EXPECT_TRUE(Ops(FlashOp::Program).empty());
  // The data phase is over and nothing more is placed: the pairing stays.
  rig_.bench().spiMaster().transfer(0x00);
  rig_.RunToIdle(kPsPerMs);
  EXPECT_EQ(rig_.bench().spiMaster().frames.back().miso, 0xFF);
}

TEST_F(Flasher, FirstFrameWithBadChecksumIsFd) {
  SelectAndProgram();
  std::vector<uint8_t> page = Pattern(1);
  EXPECT_EQ(rig_.Relay(BadSum(Frame1(page.data()))), Reply(BSL_ERR_CHECKSUM));
}

TEST_F(Flasher, WrongTypeInTheDataPhaseIsAnsweredAfterByteZero) {
  SelectAndProgram();
  EXPECT_EQ(rig_.Relay({BSL_BLOCK_HEADER}), Reply(BSL_ERR_BLOCK_TYPE));
}

// After a data phase that ended in an error the rest of the host's block is
// read as headers; a correct program header and end block inside it must not
// record the partition, which now lacks a page (the chip restarts unrecorded).
TEST_F(Flasher, EndBlockAfterAFailedDataPhaseRecordsNothing) {
  SelectAndProgram();
  std::vector<uint8_t> page = Pattern(1);
  ASSERT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
  EXPECT_EQ(rig_.Relay({BSL_BLOCK_HEADER}), Reply(BSL_ERR_BLOCK_TYPE));
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ERR_PROGRAM));
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 50 * kPsPerMs));
  EXPECT_EQ(StatusByte(target()), 1);
  for (const FlashOp& op : Ops()) EXPECT_FALSE(InStatusArea(op.address));
}

TEST_F(Flasher, EndBlockWithBadChecksumIsFdThenByteOkAndNoReset) {
  SelectAndProgram();
  EXPECT_EQ(rig_.Relay(BadSum(Eot())), Reply(BSL_ERR_CHECKSUM));
  rig_.bench().spiMaster().transfer(0x00);
  rig_.RunToIdle(kPsPerMs);
  EXPECT_EQ(rig_.bench().spiMaster().frames.back().miso, 0xFF) << "nothing placed after the error reply";
  rig_.bench().runFor(50 * kPsPerMs);
  EXPECT_EQ(target().resets(), 0u);
  EXPECT_TRUE(rig_.InFlasher());
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(StatusByte(target()), 1);
}

TEST_F(Flasher, FailedPageIsReportedAndThePartitionIsNeverRecorded) {
  SelectAndProgram();
  std::vector<uint8_t> pages[3] = {Pattern(1), Pattern(2), Pattern(3)};
  EXPECT_EQ(rig_.RelayPage(pages[0].data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
  target().failFlashOp(1, twin::xmc1300::NVM_E_VERIFY);
  EXPECT_EQ(rig_.RelayPage(pages[1].data()), (std::vector<uint8_t>{BSL_ACK, BSL_ERR_PROGRAM}));
  // The next block still goes to the next page address.
  EXPECT_EQ(rig_.RelayPage(pages[2].data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
  EXPECT_TRUE(PageIs(kP2, pages[0].data()));
  EXPECT_TRUE(PageIs(kP2 + 0x200, pages[2].data()));
  // A correct end block after a failed page is refused; nothing is recorded,
  // and the chip restarts into the recorded application.
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ERR_PROGRAM));
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 50 * kPsPerMs));
  EXPECT_EQ(StatusByte(target()), 1);
  for (const FlashOp& op : Ops()) EXPECT_FALSE(InStatusArea(op.address));
}

TEST_F(Flasher, PagesBeyondThePartitionAreRefused) {
  SelectAndProgram();
  std::vector<uint8_t> page = Pattern(9);
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK})) << "page " << i;
  std::vector<uint8_t> table(target().flash().begin() + (kTable1 - twin::xmc1300::kFlashBase),
                             target().flash().begin() + (kStatusPage + 256 - twin::xmc1300::kFlashBase));
  EXPECT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ERR_ADDRESS}));
  EXPECT_EQ(Ops(FlashOp::Program).size(), 64u);
  EXPECT_TRUE(std::equal(table.begin(), table.end(),
                         target().flash().begin() + (kTable1 - twin::xmc1300::kFlashBase)));
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ERR_PROGRAM));
  EXPECT_EQ(StatusByte(target()), 1);
}

// A whole update of partition 2 with the real lumiqo2 image.
class FlasherUpdate : public Flasher, public ::testing::WithParamInterface<bool> {};

TEST_P(FlasherUpdate, RecordsThePartitionAndRestartsIntoIt) {
  const bool statusWriteFails = GetParam();
  std::vector<uint8_t> image = ReadImage("lumiqo2.bin");
  ASSERT_FALSE(image.empty());
  image.resize((image.size() + 255) / 256 * 256, 0);
  // The header's address is not used: pages go to partition 2 from its start.
  SelectAndProgram(kP1);
  for (size_t off = 0; off < image.size(); off += 256)
    ASSERT_EQ(rig_.RelayPage(image.data() + off), (std::vector<uint8_t>{BSL_ACK, BSL_ACK})) << "page at " << off;
  if (statusWriteFails) target().failFlashOp(1, twin::xmc1300::NVM_E_VERIFY);
  EXPECT_EQ(rig_.Relay(Eot()), Reply(statusWriteFails ? BSL_ERR_PROGRAM : BSL_ACK));
  EXPECT_EQ(rig_.answers().back(), BSL_ERASE_PENDING);
  for (size_t off = 0; off < image.size(); off += 256) EXPECT_TRUE(PageIs(kP2 + uint32_t(off), image.data() + off));
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 100 * kPsPerMs));
  if (statusWriteFails) {
    // Restarted all the same, into the partition recorded before.
    EXPECT_EQ(StatusByte(target()), 1);
    ASSERT_TRUE(rig_.bench().runUntil([&] { return target().cpu().irqEnabled(kUsicIrq); }, 100 * kPsPerMs));
    EXPECT_EQ(Bench::imageAt(target().cpu().reg(15)), "partition 1");
    return;
  }
  EXPECT_EQ(StatusByte(target()), 2);
  // The start-up stage now starts partition 2, whose listener is armed again.
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().cpu().irqEnabled(kUsicIrq); }, 100 * kPsPerMs));
  rig_.bench().runFor(10 * kPsPerMs);
  EXPECT_EQ(Bench::imageAt(target().cpu().reg(15)), "partition 2");
}

INSTANTIATE_TEST_SUITE_P(Sarnet, FlasherUpdate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "status_write_fails" : "status_written"; });

// ---- sessions: found again, in step, bounded -------------------------------

// ']' at a block start begins a new session: answered ']' (fetched by the
// pair's second transfer, or by the next byte's first one), the select is
// forgotten, and a new select works.
struct ReentryCase {
  const char* name;
  int state;  // 0: header wait, 1: after a select, 2: data phase (after a program header), 3: after a page
  bool pair;
  friend void PrintTo(const ReentryCase& c, std::ostream* os) { *os << c.name; }
};

class FlasherReentry : public Flasher, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(FlasherReentry, StartByteAtABlockStartBeginsANewSession) {
  const ReentryCase& c = GetParam();
  auto& m = rig_.bench().spiMaster();
  std::vector<uint8_t> page = Pattern(4);
  if (c.state >= 1) {
    ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  }
  if (c.state >= 2) {
    ASSERT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
  }
  if (c.state >= 3) {
    ASSERT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
  }
  if (c.pair) {
    EXPECT_EQ(rig_.Relay({BSL_START_BYTE}), Reply(BSL_START_BYTE));
  } else {
    m.transfer(BSL_START_BYTE);
    m.pause(2 * kPsPerMs);
    rig_.RunToIdle(10 * kPsPerMs);
  }
  // Forgotten: a program header needs a new select.
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ERR_ADDRESS));
  if (!c.pair) {
    EXPECT_EQ(rig_.firstAnswers().front(), BSL_START_BYTE);
  }
  EXPECT_EQ(rig_.answers().size(), 16u);
  EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
}

INSTANTIATE_TEST_SUITE_P(
    Sarnet, FlasherReentry,
    ::testing::Values(ReentryCase{"header_wait_pair", 0, true}, ReentryCase{"header_wait_single", 0, false},
                      ReentryCase{"after_select_pair", 1, true}, ReentryCase{"after_select_single", 1, false},
                      ReentryCase{"data_phase_pair", 2, true}, ReentryCase{"data_phase_single", 2, false},
                      ReentryCase{"after_a_page_pair", 3, true}, ReentryCase{"after_a_page_single", 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Inside frame data ']' and 0xFF are page bytes like any other.
TEST_F(Flasher, StartByteAndPollByteInsideFrameDataAreData) {
  SelectAndProgram();
  std::vector<uint8_t> page = Pattern(2);
  page[0] = BSL_START_BYTE;
  page[1] = BSL_POLL_BYTE;
  page[128] = BSL_START_BYTE;  // first byte of the second frame
  page[129] = BSL_POLL_BYTE;
  EXPECT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
  EXPECT_TRUE(PageIs(kP2, page.data()));
}

// Polls (0xFF words, single or paired) at a block start are dropped.
TEST_F(Flasher, PollBytesAtABlockStartAreDropped) {
  auto& m = rig_.bench().spiMaster();
  for (int i = 0; i < 3; ++i) m.transfer(BSL_POLL_BYTE);
  EXPECT_EQ(rig_.Relay({BSL_POLL_BYTE}), std::vector<uint8_t>{0xFF}) << "nothing placed for a poll";
  EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
  m.transfer(BSL_POLL_BYTE);  // in the data phase too
  std::vector<uint8_t> page = Pattern(5);
  EXPECT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
}

// A block whose words stop for longer than the block timeout is dropped
// (never at a block start); a data phase dropped so can no longer be recorded.
struct StallCase {
  const char* name;
  int where;  // 0: header byte 5, 1: frame 1 byte 60, 2: between frame 1 and 2, 3: frame 2 byte 100
  uint32_t stallMs;
  bool dropped;
  friend void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
};

class FlasherStall : public Flasher, public ::testing::WithParamInterface<StallCase> {};

TEST_P(FlasherStall, BlockTimeout) {
  const StallCase& c = GetParam();
  auto& m = rig_.bench().spiMaster();
  auto stalled = [&](const std::vector<uint8_t>& block, size_t at) {
    for (size_t i = 0; i < at; ++i) m.sendByte(block[i]);
    m.pause(c.stallMs * kPsPerMs);
    EXPECT_TRUE(rig_.RunToIdle((c.stallMs + 100) * kPsPerMs));
    std::vector<uint8_t> rest(block.begin() + long(at), block.end());
    return rig_.Relay(rest);
  };
  if (c.where == 0) {
    std::vector<uint8_t> r = stalled(Select(2), 5);
    if (c.dropped) {
      EXPECT_TRUE(r.empty() || r.back() != BSL_ACK) << "the block's tail is read as a new header";
      rig_.bench().runFor(600 * kPsPerMs);  // the tail's own block is dropped in turn
      EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
    } else {
      EXPECT_EQ(r, Reply(BSL_ACK));
    }
    return;
  }
  SelectAndProgram();
  std::vector<uint8_t> page = Pattern(6);
  std::vector<uint8_t> f1 = Frame1(page.data()), f2 = Frame2(page.data());
  if (c.where == 1) {
    stalled(f1, 60);
    rig_.Relay(f2);
  } else if (c.where == 2) {
    EXPECT_EQ(rig_.Relay(f1), Reply(BSL_ACK));
    stalled(f2, 0);
  } else {
    EXPECT_EQ(rig_.Relay(f1), Reply(BSL_ACK));
    stalled(f2, 100);
  }
  rig_.bench().runFor(600 * kPsPerMs);
  EXPECT_EQ(Ops(FlashOp::Program).size(), c.dropped ? 0u : 1u);
  if (c.dropped) {
    // Still selected, but this partition is never recorded without a new select.
    EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
    EXPECT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
    EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ERR_PROGRAM));
    EXPECT_EQ(StatusByte(target()), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sarnet, FlasherStall,
                         ::testing::Values(StallCase{"header_400ms_kept", 0, 400, false},
                                           StallCase{"header_600ms_dropped", 0, 600, true},
                                           StallCase{"frame1_600ms_dropped", 1, 600, true},
                                           StallCase{"between_frames_400ms_kept", 2, 400, false},
                                           StallCase{"between_frames_600ms_dropped", 2, 600, true},
                                           StallCase{"frame2_600ms_dropped", 3, 600, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// No timeout at a block start: a host that pauses for minutes between blocks is still served.
TEST_F(Flasher, LongPauseBetweenBlocksIsNoTimeout) {
  ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  rig_.bench().runFor(5000 * kPsPerMs);
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
  rig_.bench().runFor(5000 * kPsPerMs);
  std::vector<uint8_t> page = Pattern(7);
  EXPECT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
}

TEST_F(Flasher, EndBlockAtTheHeaderWaitRestartsWritingNothing) {
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_HANDED_BACK));
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 10 * kPsPerMs));
  EXPECT_TRUE(Ops().empty());
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().cpu().irqEnabled(kUsicIrq); }, 100 * kPsPerMs));
  EXPECT_EQ(Bench::imageAt(target().cpu().reg(15)), "partition 1");
}

// The poll marker leaves in the first transfer of every block's and frame's last byte.
TEST_F(Flasher, PollMarkerOnTheFirstTransferOfEveryLastByte) {
  auto marker = [&] {
    EXPECT_EQ(rig_.firstAnswers().back(), BSL_POLL_MARKER);
    for (size_t i = 1; i + 1 < rig_.firstAnswers().size(); ++i)
      EXPECT_NE(rig_.firstAnswers()[i], BSL_POLL_MARKER) << "byte " << i;
  };
  rig_.Relay(Select(2));
  marker();
  rig_.Relay(Program(kP2));
  marker();
  std::vector<uint8_t> page = Pattern(8);
  rig_.Relay(Frame1(page.data()));
  marker();
  rig_.Relay(Frame2(page.data()));
  marker();
  rig_.Relay(Eot());
  marker();
}

// Partition 2 holds lumiqo2; its image and CRC as a checked host sends them.
class FlasherChecked : public Flasher {
 protected:
  void SetUp() override {
    Flasher::SetUp();
    image_ = ReadImage("lumiqo2.bin");
    image_.resize((image_.size() + 255) / 256 * 256, 0);
  }
  std::vector<uint8_t> ProgramHeader(uint32_t length, uint32_t crc) {
    std::vector<uint8_t> h(16);
    bsl_build_program_header(h.data(), kP2, length, crc);
    return h;
  }
  void SendImage() {
    for (size_t off = 0; off < image_.size(); off += 256)
      ASSERT_EQ(rig_.RelayPage(image_.data() + off), (std::vector<uint8_t>{BSL_ACK, BSL_ACK})) << off;
  }
  bool Record(uint8_t p, BslStatusRecord& rec) {
    return bsl_record_read(State(target()), p, &rec);
  }
  std::vector<uint8_t> image_;
};

struct CheckedCase {
  const char* name;
  int length;   // -1: the image's, else as given
  bool goodCrc;
  uint8_t headerReply, finalReply;
  friend void PrintTo(const CheckedCase& c, std::ostream* os) { *os << c.name; }
};

class FlasherCheckedImage : public FlasherChecked, public ::testing::WithParamInterface<CheckedCase> {};

TEST_P(FlasherCheckedImage, CommitsOnlyAMatchingImage) {
  const CheckedCase& c = GetParam();
  const uint32_t length = c.length < 0 ? uint32_t(image_.size()) : uint32_t(c.length);
  uint32_t crc = bsl_crc32(image_.data(), image_.size());
  if (!c.goodCrc) crc ^= 1;
  ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  ASSERT_EQ(rig_.Relay(ProgramHeader(length, crc)), Reply(c.headerReply));
  if (c.headerReply == BSL_ERR_ADDRESS) {
    // No data phase: an end block is the header wait's (the hand-back at once, not 0xCC).
    EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_HANDED_BACK));
    EXPECT_EQ(rig_.answers().back(), BSL_HANDED_BACK);
    return;
  }
  SendImage();
  EXPECT_EQ(rig_.Relay(Eot()), Reply(c.finalReply));
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 50 * kPsPerMs));
  BslStatusRecord rec{};
  if (c.finalReply != BSL_ACK) {
    EXPECT_EQ(StatusByte(target()), 1);
    EXPECT_FALSE(Record(2, rec));
    return;
  }
  EXPECT_EQ(StatusByte(target()), 2);
  ASSERT_TRUE(Record(2, rec));
  EXPECT_EQ(rec.length, image_.size());
  EXPECT_EQ(rec.crc, bsl_crc32(image_.data(), image_.size()));
  // One above the provisioned record of partition 1, which is kept.
  BslStatusRecord one{};
  ASSERT_TRUE(Record(1, one));
  EXPECT_EQ(rec.sequence, one.sequence + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sarnet, FlasherCheckedImage,
    ::testing::Values(CheckedCase{"length_and_crc", -1, true, BSL_ACK_CHECKED, BSL_ACK},
                      CheckedCase{"crc_mismatch", -1, false, BSL_ACK_CHECKED, BSL_ERR_PROGRAM},
                      CheckedCase{"length_0_classic", 0, true, BSL_ACK, BSL_ACK},
                      CheckedCase{"length_not_whole_pages", 300, true, BSL_ERR_ADDRESS, 0},
                      CheckedCase{"length_over_16k", 0x4100, true, BSL_ERR_ADDRESS, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A second commit keeps the other partition's record and counts the sequence on.
TEST_F(FlasherChecked, RecordsKeepTheOtherPartitionAndCountOn) {
  uint8_t statusPage[256];
  std::fill(statusPage, statusPage + 256, 0xFF);
  statusPage[0] = 1;
  bsl_record_write(statusPage, 1, BslStatusRecord{0x1000, 0x12345678, 7});
  Fill(kStatusPage, std::vector<uint8_t>(statusPage, statusPage + 256));
  // Record for partition 1 does not match its flash: the boot stage would
  // start partition 2 if it were trusted; it is empty, so 2 may be updated.
  ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  ASSERT_EQ(rig_.Relay(ProgramHeader(uint32_t(image_.size()), bsl_crc32(image_.data(), image_.size()))),
            Reply(BSL_ACK_CHECKED));
  SendImage();
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ACK));
  BslStatusRecord one{}, two{};
  ASSERT_TRUE(Record(1, one));
  ASSERT_TRUE(Record(2, two));
  EXPECT_EQ(one.sequence, 7u);
  EXPECT_EQ(one.crc, 0x12345678u);
  EXPECT_EQ(two.sequence, 8u);
}

// The final reply of the commit is placed only after the status page was
// written and read back: a polling master sees 0xFF until then.
TEST_F(FlasherChecked, CommitReplyComesAfterTheStatusPage) {
  rig_.polling = true;
  rig_.pollEvery = 200 * kPsPerUs;
  ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  ASSERT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
  SendImage();
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ACK));
  const std::vector<FlashOp> programs = Ops(FlashOp::Program);
  ASSERT_FALSE(programs.empty());
  EXPECT_TRUE(InStatusArea(programs.back().address));
  EXPECT_GE(rig_.fetch().start, programs.back().end);
  EXPECT_LT(rig_.fetch().start, programs.back().end + 2 * rig_.pollEvery + 40 * kPsPerMs)
      << "read back and reply follow the write soon";
}

// A page the ROM reports programmed but that reads back otherwise: 0xF9, and
// the partition is never recorded. The same for the status page itself.
class FlasherReadBack : public Flasher, public ::testing::WithParamInterface<unsigned> {};

// Every byte of the page is compared: one in the first half and the last one.
TEST_P(FlasherReadBack, MismatchIsVerifyError) {
  const unsigned at = GetParam();
  SelectAndProgram();
  bool corrupt = true;
  target().onFlashChanged = [&](const FlashOp& op) {
    if (corrupt && op.kind == FlashOp::Program) target().flash()[op.address + at - twin::xmc1300::kFlashBase] ^= 0x04;
  };
  std::vector<uint8_t> page = Pattern(3);
  EXPECT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ERR_VERIFY}));
  corrupt = false;
  EXPECT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ERR_PROGRAM));
  EXPECT_EQ(StatusByte(target()), 1);
}

INSTANTIATE_TEST_SUITE_P(Byte, FlasherReadBack, ::testing::Values(17u, 255u));

TEST_F(FlasherChecked, StatusPageReadBackMismatchIsVerifyError) {
  ASSERT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
  ASSERT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));
  SendImage();
  // A late byte of the page (the seal's check): the whole page is read back.
  target().onFlashChanged = [&](const FlashOp& op) {
    if (InStatusArea(op.address)) target().flash()[op.address + 250 - twin::xmc1300::kFlashBase] ^= 0x01;
  };
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ERR_VERIFY));
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 50 * kPsPerMs));
}

// Sector tables: only 4 KB sectors of the partition, starting at its start.
struct TableCase {
  const char* name;
  uint8_t partition;
  uint32_t entry;      // index of the entry replaced
  uint32_t offset;     // its StartAddr, from the partition start
  uint8_t reply;
  friend void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }
};

class FlasherTable : public Flasher, public ::testing::WithParamInterface<TableCase> {
 protected:
  void Prepare() override {
    const TableCase& c = GetParam();
    const uint32_t table = c.partition == 1 ? kTable1 : kTable2;
    const uint32_t start = c.partition == 1 ? kP1 : kP2;
    const uint32_t v = start + c.offset;
    Fill(table + 8 * c.entry, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24), 0x00, 0x10, 0, 0});
    Fill(start + 0x100, {0x00});  // something to erase in sector 0
    if (c.partition == 1) {
      // Partition 1 must not be the one the start-up stage starts: status names 2, which holds lumiqo2.
      LoadHex(rig_.bench(), target(), "lumiqo2.hex");
      Fill(kStatusPage, {2});
      Fill(kP1, std::vector<uint8_t>(8, 0xFF));
    }
  }
};

TEST_P(FlasherTable, ErasesOnlyAPlausibleTable) {
  const TableCase& c = GetParam();
  EXPECT_EQ(rig_.Relay(Select(c.partition)), Reply(c.reply));
  if (c.reply == BSL_ERR_ERASE) {
    EXPECT_TRUE(Ops(FlashOp::Erase).empty());
    EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ERR_ADDRESS));
  } else {
    EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ACK));  // a classic header: the table's sectors erased
    EXPECT_FALSE(Ops(FlashOp::Erase).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sarnet, FlasherTable,
                         ::testing::Values(TableCase{"p1_entry_at_16k", 1, 3, 0x4000, BSL_ERR_ERASE},
                                           TableCase{"p2_entry_at_16k", 2, 3, 0x4000, BSL_ERR_ERASE},
                                           TableCase{"p1_entry_at_12k", 1, 3, 0x3000, BSL_ACK},
                                           TableCase{"p2_entry_at_12k", 2, 3, 0x3000, BSL_ACK},
                                           TableCase{"first_entry_not_the_start", 2, 0, 0x1000, BSL_ERR_ERASE},
                                           TableCase{"unaligned_entry", 2, 1, 0x1100, BSL_ERR_ERASE}),
                         [](const auto& info) { return std::string(info.param.name); });

// Status byte 1, but partition 1 is damaged: the start-up stage starts 2,
// which is therefore the one refused.
class FlasherDamagedRecorded : public Flasher, public ::testing::WithParamInterface<bool> {
 protected:
  void Prepare() override {
    LoadHex(rig_.bench(), target(), "lumiqo2.hex");
    if (GetParam()) {
      Fill(kP1 + 4, {0x01, 0x00, 0x00, 0x30});  // reset address outside the partition
    } else {
      uint8_t page[256];
      std::fill(page, page + 256, 0xFF);
      page[0] = 1;
      bsl_record_write(page, 1, BslStatusRecord{0x1000, 0xDEADBEEF, 1});  // CRC no longer matches
      Fill(kStatusPage, std::vector<uint8_t>(page, page + 256));
    }
  }
};

TEST_P(FlasherDamagedRecorded, RefusesThePartitionTheStartUpStageStarts) {
  EXPECT_EQ(Bench::imageAt(target().cpu().reg(15)), "SRAM");
  EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ERR_PARTITION));
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(rig_.Relay(Select(1)), Reply(BSL_ACK));
}

INSTANTIATE_TEST_SUITE_P(Sarnet, FlasherDamagedRecorded, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "bad_header" : "crc_record_mismatch"; });

// Idle restart, with the test build whose bound is 2 s.
class FlasherIdle : public Flasher {
 protected:
  void Prepare() override {
    std::vector<uint8_t> img = ReadImage("sarnet-idle2s.bin");
    Fill(kStore, img);
  }
};

TEST_F(FlasherIdle, NothingHeardRestartsIntoTheRecordedApplication) {
  rig_.bench().runFor(1900 * kPsPerMs);
  EXPECT_EQ(target().resets(), 0u);
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 300 * kPsPerMs));
  EXPECT_TRUE(Ops().empty());
}

TEST_F(FlasherIdle, AReplyNeverFetchedStillRestarts) {
  // 0xCC is taken; the final reply is placed but the master never fetches it.
  auto& m = rig_.bench().spiMaster();
  for (uint8_t b : Select(2)) m.sendByte(b);
  rig_.RunToIdle(100 * kPsPerMs);
  EXPECT_EQ(m.answers.back(), BSL_ERASE_PENDING);
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 2300 * kPsPerMs));
  EXPECT_EQ(StatusByte(target()), 1);
}

TEST_F(FlasherIdle, EveryWordHeardRestartsTheCount) {
  for (int i = 0; i < 3; ++i) {
    rig_.bench().runFor(1500 * kPsPerMs);
    rig_.bench().spiMaster().transfer(BSL_POLL_BYTE);
    rig_.RunToIdle(kPsPerMs);
  }
  EXPECT_EQ(target().resets(), 0u);
}

// ---- the query: raw state, decoded by the host's decoder ------------------------------------
struct QueryCase {
  const char* name;
  uint32_t address, length;
  bool memory;  // the memory section is in the reply
  friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }
};

const QueryCase kQueries[] = {
    {"no_memory", 0, 0, false},
    {"status_area", BSL_STATUS_AREA_ADDR, BSL_STATUS_AREA_LEN, true},
    {"partition_head", BSL_PARTITION1_START, 16, true},
    {"odd_length_at_the_flasher_end", 0x100137F9u, 7, true},
    {"past_the_flasher_end", 0x100137F9u, 8, false},
    {"over_the_bound", BSL_PARTITION1_START, BSL_QUERY_MEMORY_MAX + 1, false},
    {"sram", 0x20000000u, 16, false},
    {"wrapping_address", 0xFFFFFFF0u, 0x20, false},
};

class FlasherQuery : public Flasher, public ::testing::WithParamInterface<QueryCase> {
 protected:
  // One query on the rig as halvex sends it: the header (pending, then 0x51), the two
  // length characters, then the rest; the reply decoded.
  bool Ask(uint32_t address, uint32_t length, QueryReply* out) {
    std::vector<uint8_t> h(BSL_HEADER_LEN);
    bsl_build_header(h.data(), BSL_MODE_QUERY, address);
    bsl_put_be32(h.data() + BSL_QUERY_LENGTH_AT, length);
    h[15] = bsl_header_checksum(h.data());
    EXPECT_EQ(rig_.Relay(h), Reply(BSL_QUERY_ACK));
    std::vector<uint8_t> chars = rig_.Relay(std::vector<uint8_t>(2, BSL_POLL_BYTE));
    if (chars.size() != 2) return false;
    const size_t n = size_t(chars[0]) << 7 | chars[1];
    const std::vector<uint8_t> rest = rig_.Relay(std::vector<uint8_t>(bsl_query_chars(n) - 2, BSL_POLL_BYTE));
    chars.insert(chars.end(), rest.begin(), rest.end());
    return BSL_DecodeQuery(chars.data(), chars.size(), out);
  }
};

TEST_P(FlasherQuery, RawStateInSectionsAndNothingWritten) {
  const QueryCase& c = GetParam();
  rig_.polling = true;
  QueryReply q;
  ASSERT_TRUE(Ask(c.address, c.length, &q));
  EXPECT_TRUE(q.hasFlasher);
  EXPECT_EQ(q.capabilities & BSL_CAN_QUERY, BSL_CAN_QUERY);
  EXPECT_EQ(q.flags, 0u) << "no trial ran";
  ASSERT_TRUE(q.hasReport);
  EXPECT_TRUE(std::equal(q.report.begin(), q.report.end(), target().sram() + (BSL_REPORT_ADDR - 0x20000000u)));
  BslBootReport r{};
  ASSERT_TRUE(bsl_boot_report_read(q.report.data(), &r));
  EXPECT_EQ(r.partition, 1u);
  EXPECT_EQ(r.reason, BSL_BOOT_NAMED);
  EXPECT_EQ(q.hasMemory, c.memory);
  if (c.memory) {
    EXPECT_EQ(q.address, c.address);
    ASSERT_EQ(q.memory.size(), c.length);
    EXPECT_TRUE(std::equal(q.memory.begin(), q.memory.end(),
                           target().flash().begin() + long(c.address - twin::xmc1300::kFlashBase)));
  }
  // At the header wait again: a second query, then the hand-back, which writes nothing.
  ASSERT_TRUE(Ask(0, 0, &q));
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_HANDED_BACK));
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 10 * kPsPerMs));
  EXPECT_TRUE(Ops().empty());
}

INSTANTIATE_TEST_SUITE_P(Sarnet, FlasherQuery, ::testing::ValuesIn(kQueries),
                         [](const ::testing::TestParamInfo<QueryCase>& i) { return std::string(i.param.name); });

// A query after a refused select (the second stage's header wait) is answered the same way.
TEST_F(Flasher, QueryAfterARefusedSelect) {
  rig_.polling = true;
  ASSERT_EQ(rig_.Relay(Select(1)), Reply(BSL_ERR_PARTITION));
  std::vector<uint8_t> h(BSL_HEADER_LEN);
  bsl_build_header(h.data(), BSL_MODE_QUERY, BSL_STATUS_AREA_ADDR);
  bsl_put_be32(h.data() + BSL_QUERY_LENGTH_AT, 4);
  h[15] = bsl_header_checksum(h.data());
  EXPECT_EQ(rig_.Relay(h), Reply(BSL_QUERY_ACK));
  std::vector<uint8_t> chars = rig_.Relay(std::vector<uint8_t>(2, BSL_POLL_BYTE));
  ASSERT_EQ(chars.size(), 2u);
  const std::vector<uint8_t> rest =
      rig_.Relay(std::vector<uint8_t>(bsl_query_chars(size_t(chars[0]) << 7 | chars[1]) - 2, BSL_POLL_BYTE));
  chars.insert(chars.end(), rest.begin(), rest.end());
  QueryReply q;
  ASSERT_TRUE(BSL_DecodeQuery(chars.data(), chars.size(), &q));
  ASSERT_TRUE(q.hasMemory);
  EXPECT_EQ(q.memory[0], 1u) << "the status byte";
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_HANDED_BACK));
}

}  // namespace
// The one table of trust cases (trust_cases.h), on the flasher: for each case and each
// partition, a select is refused with the case's reply or goes on to the erase.
struct TrustSelect {
  trust::Case c;
  uint8_t select;
  friend void PrintTo(const TrustSelect& t, std::ostream* os) { *os << t.c.name << ", select " << int(t.select); }
};

class FlasherTrust : public Flasher, public ::testing::WithParamInterface<TrustSelect> {
 protected:
  void Prepare() override {
    const trust::Case& c = GetParam().c;
    auto l1 = ReadImage("lumiqo1.bin"), l2 = ReadImage("lumiqo2.bin");
    l1.resize((l1.size() + 255) / 256 * 256, 0);
    l2.resize((l2.size() + 255) / 256 * 256, 0);
    auto p1 = trust::PartitionBytes(c.p1.img, l1), p2 = trust::PartitionBytes(c.p2.img, l2);
    auto page = trust::StatePage(c, p1, p2, uint32_t(l1.size()), uint32_t(l2.size()));
    if (c.p1.img == trust::Img::Damaged) trust::Damage(p1, uint32_t(l1.size()));
    if (c.p2.img == trust::Img::Damaged) trust::Damage(p2, uint32_t(l2.size()));
    std::vector<uint8_t> area(BSL_STATUS_AREA_LEN, 0xFF);
    bsl_status_seal(page.data(), area.data());
    std::copy(page.begin(), page.end(), area.begin());
    Fill(kP1, p1);
    Fill(kP2, p2);
    Fill(kStatusPage, area);
  }
};

TEST_P(FlasherTrust, RefusesWhatTheTableSays) {
  const TrustSelect& t = GetParam();
  const uint8_t expect = t.select == t.c.refused ? t.c.refusal : BSL_ACK;
  EXPECT_EQ(rig_.Relay(Select(t.select)), Reply(expect));
}

std::vector<TrustSelect> TrustSelects() {
  std::vector<TrustSelect> v;
  // A case whose stage starts nothing has no application to hand over to the flasher.
  for (const trust::Case& c : trust::Cases())
    if (c.starts != 0)
      for (uint8_t p : {uint8_t(1), uint8_t(2)}) v.push_back({c, p});
  return v;
}

INSTANTIATE_TEST_SUITE_P(Table, FlasherTrust, ::testing::ValuesIn(TrustSelects()),
                         [](const ::testing::TestParamInfo<TrustSelect>& i) {
                           return std::string(i.param.c.name) + "_select" + std::to_string(i.param.select);
                         });

}  // namespace fwtest
