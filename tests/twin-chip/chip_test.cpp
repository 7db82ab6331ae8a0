// The chip model on its own: HEX reader, register behaviour through the
// Device interface, boot-ROM routines and system reset on test programs.
#include <gtest/gtest.h>

#include <cstring>

#include "tp_util.h"

using namespace tp;
using namespace twin::xmc1300;
using twin::bench::BenchOptions;

// ------------------------------------------------------------------ HEX

TEST(IntelHex, AcceptsAndRefuses) {
  struct Case { const char* name; std::string text; bool ok; const char* errorPart; };
  const Case cases[] = {
      {"data and end", ":0400000001020304F2\n:00000001FF\n", true, ""},
      {"extended linear", ":020000041000EA\n:021000001122BB\n:00000001FF\n", true, ""},
      {"extended segment", ":020000020100FB\n:01000000AA55\n:00000001FF\n", true, ""},
      {"start linear ignored", ":0400000510001019BE\n:00000001FF\n", true, ""},
      {"crlf", ":0400000001020304F2\r\n:00000001FF\r\n", true, ""},
      {"bad checksum", ":0400000001020304F3\n:00000001FF\n", false, "checksum"},
      {"no colon", "0400000001020304F2\n:00000001FF\n", false, "':'"},
      {"bad digit", ":04000000010203G4F2\n:00000001FF\n", false, "hexadecimal"},
      {"count mismatch", ":0500000001020304F1\n:00000001FF\n", false, "byte count"},
      {"unknown type", ":0400000300000000F9\n:00000001FF\n", false, "record type"},
      {"truncated", ":0400000001020304F2\n", false, "end-of-file"},
      {"overlap", ":0400000001020304F2\n:0400020001020304F0\n:00000001FF\n", false, "overlaps"},
      {"after end", ":00000001FF\n:0400000001020304F2\n", false, "after the end"},
  };
  for (const Case& c : cases) {
    HexImage img;
    std::string err;
    EXPECT_EQ(parseIntelHex(c.text, img, err), c.ok) << c.name << ": " << err;
    if (!c.ok) {
      EXPECT_NE(err.find(c.errorPart), std::string::npos) << c.name << ": " << err;
    }
  }
  HexImage img;
  std::string err;
  ASSERT_TRUE(parseIntelHex(":020000041000EA\n:021000001122BB\n:02100200334475\n:00000001FF\n", img, err)) << err;
  ASSERT_EQ(img.segments.size(), 1u);  // adjacent records merge
  EXPECT_EQ(img.segments.begin()->first, 0x10001000u);
  EXPECT_EQ(img.segments.begin()->second, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
  ASSERT_TRUE(parseIntelHex(":020000020100FB\n:01000000AA55\n:00000001FF\n", img, err));
  EXPECT_EQ(img.segments.begin()->first, 0x1000u);
  EXPECT_FALSE(readIntelHexFile("/nonexistent/x.hex", img, err));
  EXPECT_NE(err.find("cannot open"), std::string::npos);
}

// ------------------------------------------------------------------ registers

class ChipRegs : public ::testing::Test {
 protected:
  void SetUp() override {
    load(chip, "idle");
    chip.powerOn();
    chip.runUntil(50 * kPsPerUs);  // boot: clock word applied, program idles
  }
  Chip chip{"chip"};
};

TEST_F(ChipRegs, ResetValuesAndBootClockWords) {
  struct Case { uint32_t addr; uint32_t value; };
  const Case cases[] = {
      {0x40010300, 0x3FF00100},  // CLKCR from header word 4 (32 MHz)
      {0x40010308, 0x000006F7},  // CGATSTAT0: header word 5 ungated MATH and USIC0
      {0x40010024, 0x000000C7},  // PASSWD: protected
      {0x48000114, 0x00000808},  // TRBSR: both FIFOs empty
      {0x48000004, 0x000000CF},  // CCFG
      {0x40040260, 0x00000FFF},  // PORT2 PDISC: digital inputs off
  };
  for (const Case& c : cases) EXPECT_EQ(rd(chip, c.addr), c.value) << std::hex << c.addr;
  EXPECT_EQ(chip.mclkHz(), 32000000u);
  EXPECT_EQ(chip.diag().gaps + chip.diag().firmwareErrors, 0u);
}

TEST_F(ChipRegs, ProtectionGatingAndGapsAreCounted) {
  wr(chip, 0x40010300, 0x3FF00400);  // CLKCR while protected
  EXPECT_EQ(chip.diag().firmwareErrors, 1u);
  EXPECT_EQ(chip.mclkHz(), 32000000u);
  wr(chip, 0x40010024, 0xC0);
  wr(chip, 0x40010300, 0x3FF00400);
  EXPECT_EQ(chip.mclkHz(), 8000000u);
  EXPECT_TRUE(rd(chip, 0x40010300) & (1u << 30)) << "VDDC busy right after the write";
  wr(chip, 0x40010310, 1);  // ungate VADC
  wr(chip, 0x40010024, 0xC3);
  chip.runUntil(chip.now() + 10 * kPsPerUs);
  EXPECT_FALSE(rd(chip, 0x40010300) & (1u << 30));
  EXPECT_EQ(rd(chip, 0x40010308) & 1, 0u);
  EXPECT_EQ(chip.diag().firmwareErrors, 1u);

  wr(chip, 0x40010024, 0xC0);
  wr(chip, 0x4001030C, 1u << 3);  // gate USIC0 again
  wr(chip, 0x40010024, 0xC3);
  wr(chip, 0x48000040, 2);
  EXPECT_EQ(chip.diag().firmwareErrors, 2u) << "write to a gated peripheral";
  EXPECT_EQ(chip.diag().gaps, 0u);
  rd(chip, 0x40030000 + 0x60);  // CORDIC: not modelled
  EXPECT_EQ(chip.diag().gaps, 1u);
  ASSERT_FALSE(chip.diag().messages.empty());
  EXPECT_NE(chip.diag().messages.back().find("emulator gap"), std::string::npos);
}

TEST_F(ChipRegs, MathDivider) {
  struct Case { uint32_t divcon, dvd, dvs, quot, rmd; };
  const Case cases[] = {
      {1u << 5, 100, 7, 14, 2},
      {1u << 5, 0xFFFFFFFF, 3, 0x55555555, 0},
      {1u << 5, 8192000000u / 4 / 1000, 1000, 2048, 0},
      {0, uint32_t(-100), 7, uint32_t(-14), uint32_t(-2)},
      {1u << 5, 5, 0, 0xFFFFFFFF, 5},
  };
  for (const Case& c : cases) {
    wr(chip, 0x40030034, c.divcon);
    wr(chip, 0x40030020, c.dvd);
    wr(chip, 0x40030024, c.dvs);
    EXPECT_EQ(rd(chip, 0x40030030) & 1, 0u);
    EXPECT_EQ(rd(chip, 0x40030028), c.quot) << c.dvd << "/" << c.dvs;
    EXPECT_EQ(rd(chip, 0x4003002C), c.rmd) << c.dvd << "%" << c.dvs;
  }
}

TEST_F(ChipRegs, PortLevels) {
  Port& p0 = chip.port(0);
  pinMode(chip, PORT0, 0, 0x80);  // push-pull
  pinMode(chip, PORT0, 6, 0xC0);  // open drain
  wr(chip, PORT0 + 0x04, 0x00000041);  // OMR set P0.0 and P0.6
  EXPECT_EQ(rd(chip, PORT0 + 0x24) & 0x41, 0x41u);
  wr(chip, PORT0 + 0x04, 0x00410041);  // set+reset together: toggle
  EXPECT_EQ(rd(chip, PORT0 + 0x24) & 0x41, 0u);
  EXPECT_EQ(p0.level(6), 0) << "open drain pulls low";
  wr(chip, PORT0 + 0x04, 0x00010001);
  EXPECT_EQ(p0.level(0), 1);
  pinMode(chip, PORT0, 3, 0x10);  // input, pull-up
  EXPECT_EQ(p0.level(3), 1);
  p0.setExternal(3, 0);
  EXPECT_EQ((rd(chip, PORT0 + 0x24) >> 3) & 1, 0u);
  // Port 2: digital input only after PDISC is cleared.
  chip.port(2).setExternal(5, 1);
  EXPECT_EQ((rd(chip, 0x40040224) >> 5) & 1, 0u);
  wr(chip, 0x40040260, 0xFFF & ~(1u << 5));
  EXPECT_EQ((rd(chip, 0x40040224) >> 5) & 1, 1u);
  EXPECT_EQ(chip.diag().gaps + chip.diag().firmwareErrors, 0u);
}

TEST_F(ChipRegs, VadcBackgroundScanFollowsTheInput) {
  chip.vadc().setInput(1234, chip.now());
  wr(chip, 0x40010024, 0xC0);
  wr(chip, 0x40010310, 1);
  wr(chip, 0x40010024, 0xC3);
  wr(chip, 0x48030000, 0);
  EXPECT_EQ(rd(chip, 0x48030000) & 2, 0u);
  wr(chip, 0x40010500, rd(chip, 0x40010500) | 8);
  wr(chip, 0x48030080, 1u << 31);
  wr(chip, 0x48030184, 0x80);
  wr(chip, 0x48030204, (rd(chip, 0x48030204) & ~3u) | 0x211);
  wr(chip, 0x48030880, rd(chip, 0x48030880) | 3);
  wr(chip, 0x48030884, rd(chip, 0x48030884) | (1u << 26));
  EXPECT_TRUE(rd(chip, 0x48030880) & (1u << 28)) << "calibrating";
  EXPECT_EQ(rd(chip, 0x48030B00) >> 31, 0u);
  chip.runUntil(chip.now() + 100 * kPsPerUs);
  EXPECT_FALSE(rd(chip, 0x48030880) & (1u << 28));
  uint32_t res = rd(chip, 0x48030B00);
  EXPECT_EQ(res >> 31, 1u);
  EXPECT_EQ(res & 0xFFFF, 1234u);
  chip.vadc().setInput(4095, chip.now());
  chip.runUntil(chip.now() + 10 * kPsPerUs);
  EXPECT_EQ(rd(chip, 0x48030B00) & 0xFFFF, 4095u);
  EXPECT_EQ(chip.diag().gaps + chip.diag().firmwareErrors, 0u);
}

// ------------------------------------------------------------------ ROM routines

TEST(BootRom, FlashRoutinesPassAndFail) {
  Chip chip("target");
  load(chip, "rom");
  chip.powerOn();
  chip.runUntil(200 * kPsPerMs);
  ASSERT_EQ(chip.state(), Chip::State::Exited) << chip.semihostOutput();
  EXPECT_EQ(chip.exitStatus(), 77) << "the plain store to flash must fault";
  EXPECT_EQ(chip.cpu().lastBusError(), 0x10010000u);
  const uint32_t* r = reinterpret_cast<const uint32_t*>(chip.sram() + 0x3000);
  const uint32_t expected[] = {NVM_PASS, NVM_PASS, NVM_PASS, NVM_E_SRC_AREA_EXCCEED, NVM_E_SRC_ALIGNMENT,
                               NVM_E_DST_ALIGNMENT, NVM_E_DST_AREA_EXCEED, NVM_E_DST_AREA_EXCEED,
                               NVM_E_DST_ALIGNMENT, NVM_E_FAIL};
  for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(r[i], expected[i]) << "case " << i;
  EXPECT_EQ(r[15], 0xD0D0D0D0u);
  // The page holds the second pattern: the routine replaced it.
  const uint8_t* page = chip.flash().data() + 0x10000;
  for (unsigned i = 0; i < 256; i += 4) {
    uint32_t w;
    std::memcpy(&w, page + i, 4);
    EXPECT_EQ(w, ~(0x11111111u * ((i / 4) & 15))) << i;
  }
  // Timing: erase 7 ms; program on an erased page 1.6 ms; program that must
  // erase first 8.6 ms; refused calls take no time.
  const auto& ops = chip.flashOps();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[0].end - ops[0].start, 7 * kPsPerMs);
  EXPECT_EQ(ops[1].end - ops[1].start, 1600 * kPsPerUs);
  EXPECT_EQ(ops[2].end - ops[2].start, 8600 * kPsPerUs);
  for (size_t i = 3; i < ops.size(); ++i) EXPECT_EQ(ops[i].end, ops[i].start);
  EXPECT_GE(chip.now(), 17 * kPsPerMs);
  EXPECT_EQ(chip.diag().gaps, 1u) << "the table entry 0x108 is reported as not modelled";
}

TEST(BootRom, PowerCutTearsTheFlashOperation) {
  Chip chip("target");
  load(chip, "rom");
  chip.cutPowerAtFlashOp(2);  // the first programming
  std::vector<FlashOp> seen;
  chip.onFlashChanged = [&](const FlashOp& op) { seen.push_back(op); };
  chip.powerOn();
  chip.runUntil(100 * kPsPerMs);
  EXPECT_EQ(chip.state(), Chip::State::Off);
  ASSERT_EQ(seen.size(), 2u);
  const uint8_t* page = chip.flash().data() + 0x10000;
  EXPECT_EQ(page[4], 0x11) << "first half written";
  EXPECT_EQ(page[200], 0xFF) << "second half still erased";
  chip.powerOn();  // flash survives the power cut
  EXPECT_EQ(chip.flash()[0x10004], 0x11);
}

TEST(BootRom, SystemResetKeepsSramAndReappliesTheHeader) {
  Chip chip("target");
  load(chip, "reset");
  chip.powerOn();
  chip.runUntil(20 * kPsPerMs);
  ASSERT_EQ(chip.state(), Chip::State::Exited);
  EXPECT_EQ(chip.exitStatus(), 3);
  EXPECT_EQ(chip.resets(), 2u);
  const uint32_t* n = reinterpret_cast<const uint32_t*>(chip.sram() + 0x3F00);
  EXPECT_EQ(n[2], 0x3FF00100u);
  EXPECT_EQ(chip.diag().gaps + chip.diag().firmwareErrors, 0u);
}

TEST(BootRom, ClockWordWithBit31IsLeftAlone) {
  ChipParams p;
  Chip chip("c", p);
  load(chip, "idle");
  uint32_t keep = 0x80000000u;
  chip.loadFlash(0x10001010, reinterpret_cast<const uint8_t*>(&keep), 4);
  chip.powerOn();
  chip.runUntil(100 * kPsPerUs);
  EXPECT_EQ(chip.mclkHz(), 8000000u);
  EXPECT_EQ(chip.diag().gaps + chip.diag().firmwareErrors, 0u);
}

// rom.c's valid calls are a known sequence of flash operations: erase
// (op 1), program on the erased page (op 2), program over it, which erases
// first (op 3) and then writes (op 4). A cut at each tears that step and no
// other; the tear parameter chooses the prefix left done.
TEST(BootRom, FlashOperationCountAndACutAtEachOne) {
  {
    Chip chip("target");
    load(chip, "rom");
    chip.powerOn();
    chip.runUntil(200 * kPsPerMs);
    EXPECT_EQ(chip.flashOpCount(), 4u) << "refused calls are no operation";
    ASSERT_GE(chip.flashOps().size(), 3u);
    EXPECT_TRUE(chip.flashOps()[2].erasedFirst);
  }
  auto patternA = [](unsigned i) { return uint8_t(0x11 * ((i / 4) & 15)); };
  auto patternB = [&](unsigned i) { return uint8_t(~patternA(i)); };
  enum Expect { Erased, AThenErased, ErasedThenA, BThenErased };
  struct Case { uint64_t op; unsigned tear; FlashOp::Kind step; Expect page; };
  const Case cases[] = {
      {1, 100, FlashOp::Erase, Erased},        {2, 100, FlashOp::Program, AThenErased},
      {3, 100, FlashOp::Erase, ErasedThenA},   {4, 100, FlashOp::Program, BThenErased},
      {2, 0, FlashOp::Program, AThenErased},   {2, 256, FlashOp::Program, AThenErased},
      {3, 1, FlashOp::Erase, ErasedThenA},     {4, 255, FlashOp::Program, BThenErased},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("op " + std::to_string(c.op) + " tear " + std::to_string(c.tear));
    ChipParams p;
    p.powerCutTearBytes = c.tear;
    Chip chip("target", p);
    load(chip, "rom");
    std::vector<PowerCut> cuts;
    chip.onPowerCut = [&](const PowerCut& cut) { cuts.push_back(cut); };
    chip.cutPowerAtFlashOp(c.op);
    chip.powerOn();
    chip.runUntil(200 * kPsPerMs);
    EXPECT_EQ(chip.state(), Chip::State::Off);
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0].op, c.op);
    EXPECT_EQ(cuts[0].step, c.step);
    EXPECT_EQ(cuts[0].address, 0x10010000u);
    EXPECT_EQ(cuts[0].bytesDone, c.tear);
    EXPECT_EQ(chip.flashOpCount(), c.op) << "nothing runs after the cut";
    EXPECT_TRUE(chip.flashOps().back().cut);
    const uint8_t* page = chip.flash().data() + 0x10000;
    for (unsigned i = 0; i < 256; ++i) {
      bool done = i < c.tear;
      uint8_t want = 0xFF;
      switch (c.page) {
        case Erased: want = 0xFF; break;
        case AThenErased: want = done ? patternA(i) : 0xFF; break;
        case ErasedThenA: want = done ? 0xFF : patternA(i); break;
        case BThenErased: want = done ? patternB(i) : 0xFF; break;
      }
      ASSERT_EQ(page[i], want) << "byte " << i;
    }
    // The cut takes its share of the step's time (erase 7 ms, write 1.6 ms).
    const FlashOp& last = chip.flashOps().back();
    Ps eraseShare = 7 * kPsPerMs * c.tear / 256, writeShare = 1600 * kPsPerUs * c.tear / 256;
    Ps want = c.step == FlashOp::Erase ? eraseShare : (c.op == 4 ? 7 * kPsPerMs : 0) + writeShare;
    EXPECT_EQ(last.end - last.start, want);
    EXPECT_EQ(cuts[0].at, last.end);
  }
}

// An erase cut half-way leaves a page holding data neither erased nor intact.
TEST(BootRom, EraseCutHalfWayLeavesThePageNeitherErasedNorIntact) {
  Chip chip("target");
  load(chip, "rom");
  chip.cutPowerAtFlashOp(3);
  chip.powerOn();
  chip.runUntil(200 * kPsPerMs);
  const uint8_t* page = chip.flash().data() + 0x10000;
  bool allErased = true, intact = true;
  for (unsigned i = 0; i < 256; ++i) {
    allErased &= page[i] == 0xFF;
    intact &= page[i] == uint8_t(0x11 * ((i / 4) & 15));
  }
  EXPECT_FALSE(allErased);
  EXPECT_FALSE(intact);
}
