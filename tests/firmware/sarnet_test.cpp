// Sarnet, the real flasher image, entered through the real application on
// the provisioned target (status page: partition 1 in use), driven by a
// scripted SPI master with the gateway's timing.
#include <ostream>
#include <algorithm>

#include "fw_bench.h"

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
        HeaderCase{"end_block_taken_as_header", Eot(), BSL_ERR_BLOCK_TYPE},
        HeaderCase{"mode1_good_checksum", Resum(With(Select(2), 1, 1)), BSL_ERR_MODE},
        HeaderCase{"mode_before_checksum", With(Select(2), 1, 9), BSL_ERR_MODE},
        HeaderCase{"select_bad_checksum", BadSum(Select(2)), BSL_ERR_CHECKSUM},
        HeaderCase{"checksum_covers_unused_bytes", With(Select(2), 9, 1), BSL_ERR_CHECKSUM},
        HeaderCase{"sixteen_zeros_is_a_program_header", std::vector<uint8_t>(16, 0), BSL_ERR_ADDRESS},
        HeaderCase{"program_before_any_select", Program(kP2), BSL_ERR_ADDRESS},
        HeaderCase{"select_running_partition", Select(1), BSL_ERR_PARTITION},
        HeaderCase{"select_partition_0", Select(0), BSL_ERR_ADDRESS},
        HeaderCase{"select_partition_3", Select(3), BSL_ERR_ADDRESS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flasher, RunningPartitionRefusedThenTheOtherOneWorks) {
  EXPECT_EQ(rig_.Relay(Select(1)), Reply(BSL_ERR_PARTITION));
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

TEST_F(FlasherUsedPartition, EraseSkipsEmptySectorsAndErasesUsedOnesWhole) {
  EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ACK));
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
  EXPECT_EQ(rig_.Relay(Select(2)), Reply(BSL_ERR_ERASE));
  EXPECT_EQ(Ops(FlashOp::Erase).size(), 3u) << "the erase stops at the failed page";
  EXPECT_EQ(rig_.Relay(Program(kP2)), Reply(BSL_ERR_ADDRESS));
  EXPECT_EQ(FlashByte(target(), kStatusPage), 1);
}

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
  // The data phase is over; the extra 0xAA leaves with the next transfer.
  rig_.bench().spiMaster().transfer(0x00);
  rig_.RunToIdle(kPsPerMs);
  EXPECT_EQ(rig_.bench().spiMaster().frames.back().miso, BSL_BYTE_OK);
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
// record the partition, which now lacks a page.
TEST_F(Flasher, EndBlockAfterAFailedDataPhaseRecordsNothing) {
  SelectAndProgram();
  std::vector<uint8_t> page = Pattern(1);
  ASSERT_EQ(rig_.RelayPage(page.data()), (std::vector<uint8_t>{BSL_ACK, BSL_ACK}));
  EXPECT_EQ(rig_.Relay({BSL_BLOCK_HEADER}), Reply(BSL_ERR_BLOCK_TYPE));
  std::vector<uint8_t> rest = Program(kP2);
  std::vector<uint8_t> eot = Eot();
  rest.insert(rest.end(), eot.begin(), eot.end());
  rest.insert(rest.end(), 8, 0x00);  // the block goes on after the stray end block
  rig_.Relay(rest);
  rig_.bench().runFor(50 * kPsPerMs);
  EXPECT_EQ(target().resets(), 0u);
  EXPECT_EQ(FlashByte(target(), kStatusPage), 1);
  for (const FlashOp& op : Ops()) EXPECT_NE(op.address, kStatusPage);
}

TEST_F(Flasher, EndBlockWithBadChecksumIsFdThenByteOkAndNoReset) {
  SelectAndProgram();
  EXPECT_EQ(rig_.Relay(BadSum(Eot())), Reply(BSL_ERR_CHECKSUM));
  rig_.bench().spiMaster().transfer(0x00);
  rig_.RunToIdle(kPsPerMs);
  EXPECT_EQ(rig_.bench().spiMaster().frames.back().miso, BSL_BYTE_OK);
  rig_.bench().runFor(50 * kPsPerMs);
  EXPECT_EQ(target().resets(), 0u);
  EXPECT_TRUE(rig_.InFlasher());
  EXPECT_TRUE(Ops().empty());
  EXPECT_EQ(FlashByte(target(), kStatusPage), 1);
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
  // A correct end block after a failed page is refused; nothing is recorded.
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ERR_PROGRAM));
  rig_.bench().runFor(50 * kPsPerMs);
  EXPECT_EQ(target().resets(), 0u);
  EXPECT_EQ(FlashByte(target(), kStatusPage), 1);
  for (const FlashOp& op : Ops()) EXPECT_NE(op.address, kStatusPage);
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
  EXPECT_EQ(FlashByte(target(), kStatusPage), 1);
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
  EXPECT_EQ(rig_.Relay(Eot()), Reply(BSL_ACK));
  for (size_t off = 0; off < image.size(); off += 256) EXPECT_TRUE(PageIs(kP2 + uint32_t(off), image.data() + off));
  if (statusWriteFails) {
    // No reset: the flasher waits for the next header.
    rig_.bench().runFor(50 * kPsPerMs);
    EXPECT_EQ(target().resets(), 0u);
    EXPECT_EQ(FlashByte(target(), kStatusPage), 1);
    EXPECT_EQ(rig_.Relay(Select(1)), Reply(BSL_ERR_PARTITION));
    return;
  }
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().resets() == 1; }, 100 * kPsPerMs));
  EXPECT_EQ(FlashByte(target(), kStatusPage), 2);
  // The start-up stage now starts partition 2, whose listener is armed again.
  ASSERT_TRUE(rig_.bench().runUntil([&] { return target().cpu().irqEnabled(kUsicIrq); }, 100 * kPsPerMs));
  rig_.bench().runFor(10 * kPsPerMs);
  EXPECT_EQ(Bench::imageAt(target().cpu().reg(15)), "partition 2");
}

INSTANTIATE_TEST_SUITE_P(Sarnet, FlasherUpdate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "status_write_fails" : "status_written"; });

}  // namespace
}  // namespace fwtest
