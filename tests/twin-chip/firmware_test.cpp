// The real gateway and target images on the bench: a whole update of
// partition 2 through the in-process PC link, in virtual time. Skipped when
// the firmware build is not there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "bsl_protocol.h"
#include "tp_util.h"

using namespace tp;
using namespace twin::xmc1300;
using twin::bench::BenchOptions;

namespace {
bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}
std::string fw(const std::string& name) { return std::string(XFU_FIRMWARE_DIR) + "/" + name; }

class RealFirmware : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"gateway-provision.hex", "target-provision-nokey.hex", "lumiqo2.hex"})
      ASSERT_TRUE(exists(fw(f))) << fw(f) << " missing: build the firmware preset first";
    std::string err;
    ASSERT_TRUE(bench.loadHex(bench.gateway(), fw("gateway-provision.hex"), err)) << err;
    ASSERT_TRUE(bench.loadHex(bench.target(), fw("target-provision-nokey.hex"), err)) << err;
    bench.powerOn();
    bench.runFor(50 * kPsPerMs);
  }
  // Sends a block and waits for the one reply byte the gateway forwards.
  int send(const uint8_t* data, size_t n, Ps timeout = 2000 * kPsPerMs) {
    bench.pcWrite(std::vector<uint8_t>(data, data + n));
    std::vector<uint8_t> r;
    if (!bench.pcReadBytes(1, r, timeout)) return -1;
    return r[0];
  }
  Bench bench;
};
}  // namespace

TEST_F(RealFirmware, WholeUpdateOfPartitionTwo) {
  HexImage app;
  std::string err;
  ASSERT_TRUE(readIntelHexFile(fw("lumiqo2.hex"), app, err)) << err;
  std::vector<uint8_t> image(BSL_PARTITION_SIZE, 0);
  size_t top = 0;
  for (const auto& [a, d] : app.segments) {
    ASSERT_GE(a, BSL_PARTITION2_START);
    ASSERT_LE(a + d.size(), BSL_PARTITION2_START + BSL_PARTITION_SIZE);
    std::copy(d.begin(), d.end(), image.begin() + (a - BSL_PARTITION2_START));
    top = std::max(top, size_t(a - BSL_PARTITION2_START + d.size()));
  }
  uint8_t start = BSL_START_BYTE;
  ASSERT_EQ(send(&start, 1, 100 * kPsPerMs), BSL_START_BYTE) << "echo of the start byte";
  bench.runFor(2 * kPsPerMs);
  uint8_t block[BSL_HEADER_LEN];
  bsl_build_header(block, BSL_MODE_SELECT_PARTITION, bsl_select_value(1));
  EXPECT_EQ(send(block, sizeof block), BSL_ERR_PARTITION) << "partition 1 is in use";
  bsl_build_header(block, BSL_MODE_SELECT_PARTITION, bsl_select_value(2));
  ASSERT_EQ(send(block, sizeof block), BSL_ACK) << "partition 2 erased";
  bsl_build_header(block, BSL_MODE_PROGRAM, BSL_PARTITION2_START);
  ASSERT_EQ(send(block, sizeof block), BSL_ACK);
  size_t pages = (top + 255) / 256;
  for (size_t p = 0; p < pages; ++p) {
    uint8_t f1[BSL_FRAME_LEN], f2[BSL_FRAME_LEN];
    bsl_build_frame1(f1, &image[p * 256], BSL_DATA_TAG);
    bsl_build_frame2(f2, &image[p * 256]);
    ASSERT_EQ(send(f1, sizeof f1), BSL_ACK) << "page " << p;
    ASSERT_EQ(send(f2, sizeof f2), BSL_ACK) << "page " << p;
  }
  bsl_build_eot(block);
  ASSERT_EQ(send(block, sizeof block), BSL_ACK);
  ASSERT_TRUE(bench.runUntil([&] { return bench.target().resets() == 1; }, 100 * kPsPerMs));
  bench.runFor(500 * kPsPerMs);
  EXPECT_EQ(Bench::imageAt(bench.target().cpu().reg(15)), "partition 2") << bench.statusLine();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + long(pages * 256),
                         bench.target().flash().begin() + (BSL_PARTITION2_START - kFlashBase)));
  EXPECT_EQ(bench.target().flash()[0xD000], 2) << "status page";
  EXPECT_EQ(bench.emulatorGaps(), 0u);
  EXPECT_EQ(bench.firmwareErrors(), 0u);
  for (const auto& m : bench.diagnostics()) ADD_FAILURE() << m;
}

// An interrupt enters the image's handler through a veneer in SRAM; the
// status line still names the image it interrupted, not "SRAM".
TEST_F(RealFirmware, StatusInAnExceptionVeneerNamesTheInterruptedImage) {
  Chip& t = bench.target();
  auto inVeneer = [&] { return t.cpu().reg(15) >= 0x2000000C && t.cpu().reg(15) < 0x20000144; };
  for (int i = 0; i < 200000 && !inVeneer(); ++i) t.step();  // SysTick comes every millisecond
  ASSERT_TRUE(inVeneer()) << "no exception within 200000 instructions";
  EXPECT_EQ(Bench::imageAt(t.cpu().reg(15)), "SRAM");
  EXPECT_NE(bench.statusLine().find("target:partition 1"), std::string::npos) << bench.statusLine();
}

// Idle fast-forward must not change what happens or when.
TEST(RealFirmwareTrace, FastForwardGivesTheSameTrace) {
  for (const char* f : {"gateway-provision.hex", "target-provision-nokey.hex"})
    ASSERT_TRUE(exists(fw(f))) << fw(f) << " missing: build the firmware preset first";
  auto run = [](bool ff) {
    BenchOptions o;
    o.fastForward = ff;
    Bench b(o);
    std::string err;
    EXPECT_TRUE(b.loadHex(b.gateway(), fw("gateway-provision.hex"), err)) << err;
    EXPECT_TRUE(b.loadHex(b.target(), fw("target-provision-nokey.hex"), err)) << err;
    b.powerOn();
    b.runFor(30 * kPsPerMs);
    b.pcWrite(BSL_START_BYTE);
    b.runFor(3 * kPsPerMs);
    uint8_t h[BSL_HEADER_LEN];
    bsl_build_header(h, BSL_MODE_SELECT_PARTITION, bsl_select_value(1));
    b.pcWrite(std::vector<uint8_t>(h, h + sizeof h));
    // The flasher's verdict on the running partition is a final reply after
    // 0xCC, which the gateway fetches after its long wait.
    b.runFor(1100 * kPsPerMs);
    return b.log();
  };
  auto fast = run(true), slow = run(false);
  ASSERT_EQ(fast.size(), slow.size());
  ASSERT_GT(fast.size(), 30u);
  for (size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].start, slow[i].start) << i;
    EXPECT_EQ(fast[i].end, slow[i].end) << i;
    EXPECT_EQ(fast[i].mosi, slow[i].mosi) << i;
    EXPECT_EQ(fast[i].miso, slow[i].miso) << i;
  }
  EXPECT_EQ(fast.back().kind, twin::bench::LogEntry::GatewayToPc);
  EXPECT_EQ(fast.back().mosi, BSL_ERR_PARTITION);
}

// A power loss while a page is programmed: the flasher placed the block's
// reply before the flash work; the gateway then polls a dead slave for the
// ready marker (reads the idle level, all ones) and answers its timeout
// reply; the status page is untouched, and after power returns the target
// starts the image it ran before.
TEST_F(RealFirmware, PowerCutWhileProgrammingKeepsTheRunningImage) {
  uint8_t start = BSL_START_BYTE;
  ASSERT_EQ(send(&start, 1, 100 * kPsPerMs), BSL_START_BYTE);
  bench.runFor(2 * kPsPerMs);
  uint8_t block[BSL_HEADER_LEN];
  bsl_build_header(block, BSL_MODE_SELECT_PARTITION, bsl_select_value(2));
  ASSERT_EQ(send(block, sizeof block), BSL_ACK);
  bsl_build_header(block, BSL_MODE_PROGRAM, BSL_PARTITION2_START);
  ASSERT_EQ(send(block, sizeof block), BSL_ACK);
  uint8_t page[256], f1[BSL_FRAME_LEN], f2[BSL_FRAME_LEN];
  for (unsigned i = 0; i < 256; ++i) page[i] = uint8_t(i);
  bsl_build_frame1(f1, page, BSL_DATA_TAG);
  bsl_build_frame2(f2, page);
  ASSERT_EQ(send(f1, sizeof f1), BSL_ACK);
  size_t opsBefore = bench.target().flashOps().size();
  bench.cutTargetPowerAtFlashOp(1);
  EXPECT_EQ(send(f2, sizeof f2), BSL_ACK) << "the reply comes before the page's flash work";
  std::vector<uint8_t> next;
  ASSERT_TRUE(bench.pcReadBytes(1, next, 2000 * kPsPerMs));
  EXPECT_EQ(next[0], BSL_ERR_TIMEOUT) << "an unpowered slave shifts out all ones: no ready marker";
  EXPECT_EQ(bench.target().state(), Chip::State::Off);
  EXPECT_EQ(bench.target().flashOps().size(), opsBefore + 1);
  EXPECT_EQ(bench.target().flash()[0xD000], 1) << "status page untouched";
  bench.restoreTargetPower();
  bench.runFor(300 * kPsPerMs);
  EXPECT_EQ(Bench::imageAt(bench.target().cpu().reg(15)), "partition 1") << bench.statusLine();
  EXPECT_EQ(bench.emulatorGaps() + bench.firmwareErrors(), 0u);
}
