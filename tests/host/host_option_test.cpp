// The real halvex binary in option mode against a scripted board on a
// pseudo-terminal: the exact bytes on the wire, how each reply ends the run,
// which files reach the target at all, and the serial port's refusals.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include "board.h"
#include "bsl_image.h"
#include "bsl_protocol.h"
#include "halvex/com.h"

namespace {

constexpr uint32_t P1 = 0x10004000;
constexpr uint32_t P2 = 0x10008000;
constexpr int kRunLimitMs = 30000;

std::vector<uint8_t> Header(uint8_t mode, uint32_t value) {
  std::vector<uint8_t> b(BSL_HEADER_LEN);
  bsl_build_header(b.data(), mode, value);
  return b;
}

// The blocks a healthy download of `pages` (whole pages from the partition
// start) must put on the wire, in order.
std::vector<Block> ExpectedBlocks(uint8_t partition, const std::vector<uint8_t>& pages) {
  std::vector<Block> blocks;
  blocks.push_back({BlockKind::Select, Header(BSL_MODE_SELECT_PARTITION, bsl_select_value(partition)),
                    TargetState::HeaderWait, 0});
  std::vector<uint8_t> program(BSL_HEADER_LEN);
  bsl_build_program_header(program.data(), partition == 1 ? P1 : P2, static_cast<uint32_t>(pages.size()),
                           bsl_crc32(pages.data(), pages.size()));
  blocks.push_back({BlockKind::Header, program, TargetState::HeaderWait, 0});
  for (size_t at = 0; at < pages.size(); at += BSL_PAGE_LEN) {
    std::vector<uint8_t> f1(BSL_FRAME_LEN), f2(BSL_FRAME_LEN);
    bsl_build_frame1(f1.data(), pages.data() + at, BSL_DATA_TAG);
    bsl_build_frame2(f2.data(), pages.data() + at);
    blocks.push_back({BlockKind::Frame1, f1, TargetState::DataPhase, 0});
    blocks.push_back({BlockKind::Frame2, f2, TargetState::DataPhase, 0});
  }
  std::vector<uint8_t> eot(BSL_HEADER_LEN);
  bsl_build_eot(eot.data());
  blocks.push_back({BlockKind::Eot, eot, TargetState::DataPhase, 0});
  return blocks;
}

std::vector<BlockKind> Kinds(const std::vector<Block>& blocks) {
  std::vector<BlockKind> k;
  for (const Block& b : blocks) k.push_back(b.kind);
  return k;
}

std::string ProgressLines(uint32_t base, size_t pages) {
  std::string s;
  char line[80];
  for (size_t i = 0; i < pages; ++i) {
    std::snprintf(line, sizeof(line), "\nProgramming data block to address 0x%08X... done",
                  static_cast<unsigned>(base + i * 256));
    s += line;
  }
  return s;
}

const char kSetup[] = "\nSetup communication with XMC1x00 board... done\n";

// The last line of a completed option-mode run: "updated" when the flasher checked the commit
// (0x50), else only "written" (the scripted board's landed flasher).
bool EndsWithSummary(const std::string& out, unsigned partition, unsigned pages, bool checked = false) {
  const std::string head = "\nProgram terminated\npartition " + std::to_string(partition) +
                           (checked ? " updated: " : " written: ") + std::to_string(pages) + " pages, " +
                           std::to_string(pages * 256) + " bytes, ";
  const std::string tail = checked ? " s; the target restarts into it\n"
                                   : " s; this flasher does not confirm recording it (it predates checked commits); "
                                     "the target restarts\n";
  const size_t at = out.rfind(head);
  if (at == std::string::npos || out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string seconds = out.substr(at + head.size(), out.size() - tail.size() - at - head.size());
  return seconds.size() >= 3 && seconds[seconds.size() - 2] == '.' &&
         seconds.find_first_not_of("0123456789.") == std::string::npos;
}

// Blocks the board received after the n-th one of `kind`.
std::vector<Block> After(const std::vector<Block>& blocks, size_t index) {
  return std::vector<Block>(blocks.begin() + static_cast<long>(std::min(index + 1, blocks.size())), blocks.end());
}

class OptionMode : public testing::Test {
 protected:
  // Partition 0: the option is left out (the image's link address names it).
  // The scripted board plays the flasher up to the commit; what the board says after it (the
  // wait, its exit codes) is the system tests' (tests/system/pty_board.py): --no-wait.
  RunResult Run(uint8_t partition, const std::string& file, std::vector<std::string> extra = {},
                const std::string& timeout = "10", const std::function<void(int)>& tick = nullptr) {
    std::vector<std::string> argv = {HALVEX_BIN, "--port", board->path(), "--baud", "19200", "--timeout", timeout,
                                     "--no-wait"};
    if (partition != 0) {
      argv.push_back("--partition");
      argv.push_back(std::to_string(partition));
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    return RunProgram(argv, "", dir.path(), kRunLimitMs, {}, false, tick);
  }
  std::string Image(const std::string& name, const std::string& text) { return dir.Write(name, text); }
  std::string P1Image(size_t pages = 1) { return Image("p1.hex", MakeHex(P1, AppImage(P1, pages * 256, 2))); }

  std::unique_ptr<ScriptedBoard> board = std::make_unique<ScriptedBoard>();
  TempDir dir;
};

// The same against the flasher that can be found again.
class NewFlasher : public OptionMode {
 protected:
  NewFlasher() { board = std::make_unique<ScriptedBoard>(Flasher::New); }
};

TEST_F(OptionMode, HealthyDownloadPutsExactBlocksOnTheWireAndReportsEachPage) {
  const std::vector<uint8_t> data = AppImage(P1, 3 * 256, 4);
  const RunResult r = Run(1, Image("a.hex", MakeHex(P1, data)));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("\nProgram terminated")), kSetup + ProgressLines(P1, 3) + "\n");
  EXPECT_TRUE(EndsWithSummary(r.out, 1, 3)) << r.out;
  EXPECT_EQ(board->Recorded(), 1);
  EXPECT_EQ(board->BaudSeen(), 19200u);
  const std::vector<uint8_t> raw = board->Raw();
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw[0], ']');
  const std::vector<Block> expected = ExpectedBlocks(1, data);
  const std::vector<Block> got = board->Blocks();
  ASSERT_EQ(Kinds(got), Kinds(expected));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, expected[i].bytes) << "block " << i;
  EXPECT_EQ(raw.size(), 1 + 16 + 16 + 3 * 272 + 16u);
}

TEST_F(OptionMode, Partition2SelectAndProgramHeaders) {
  const std::vector<uint8_t> data = AppImage(P2, 256, 8);
  const RunResult r = Run(2, Image("b.hex", MakeHex(P2, data)));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Block> got = board->Blocks();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  // Length 256 (one page) in bytes 6-9 and the pages' CRC-32 in 10-13, most significant first.
  const uint32_t crc = bsl_crc32(data.data(), 256);
  std::vector<uint8_t> program = {0, 0, 0x10, 0, 0x80, 0, 0, 0, 1, 0, uint8_t(crc >> 24), uint8_t(crc >> 16),
                                  uint8_t(crc >> 8), uint8_t(crc), 0, 0};
  program[15] = bsl_header_checksum(program.data());
  EXPECT_EQ(got[1].bytes, program);
  EXPECT_EQ(got.back().bytes, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(OptionMode, ZeroPageFramesCarryOnlyTheTagInTheirChecksums) {
  // A header page whose other bytes are zero: frame 2 is all zero.
  std::vector<uint8_t> page(256, 0);
  const std::vector<uint8_t> head = AppImage(P1, 8);
  std::copy(head.begin(), head.end(), page.begin());
  const RunResult r = Run(1, Image("z.hex", MakeHex(P1, page)));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Block> got = board->Blocks();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].bytes[135], 0x01 ^ bsl_xor(head.data(), 0, 7));
  EXPECT_EQ(got[3].bytes[135], 0x00);
}

// How each reply of the board ends the run (the landed flasher: a refusal
// cannot be handed back, so nothing follows the failing block).
struct ReplyCase {
  const char* name;
  BlockKind kind;  // the block whose n-th instance gets `reply`
  size_t n;
  int reply;
  int exitCode;
  const char* finalText;           // the last line on stdout
  std::vector<BlockKind> sent;     // everything the target received as blocks
};

const std::vector<BlockKind> kOnePage = {BlockKind::Select, BlockKind::Header, BlockKind::Frame1,
                                         BlockKind::Frame2, BlockKind::Eot};
const std::vector<BlockKind> kSelectOnly = {BlockKind::Select};
const std::vector<BlockKind> kUpToHeader = {BlockKind::Select, BlockKind::Header};
const std::vector<BlockKind> kUpToPage = {BlockKind::Select, BlockKind::Header, BlockKind::Frame1,
                                          BlockKind::Frame2};

std::string Fail(const char* reason) {
  return std::string("\nERROR: Hexfile download failed. Reason: ") + reason + " -quitting\n";
}

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Replies : public OptionMode, public testing::WithParamInterface<ReplyCase> {};

const char kUpdated[] = "; the target restarts into it\n";
// The same with a flasher that does not check (no 0x50 to the program header).
const char kWritten[] = "this flasher does not confirm recording it (it predates checked commits); the target restarts\n";

TEST_P(Replies, EndTheRunAsTheirCodeSays) {
  const ReplyCase& c = GetParam();
  board->SetReply([c](BlockKind k, size_t n, const std::vector<uint8_t>&) {
    return k == c.kind && n == c.n ? c.reply : kDefault;
  });
  // The shortest bound allowed where a reply is meant to be missing.
  const RunResult r = Run(1, P1Image(), {}, c.reply == kSilent ? "5.5" : "10");
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  const std::string text = c.finalText;
  ASSERT_GE(r.out.size(), text.size());
  EXPECT_EQ(r.out.substr(r.out.size() - text.size()), text) << r.out;
  EXPECT_EQ(Kinds(board->Blocks()), c.sent);
  EXPECT_EQ(r.err.find("0xF8 (Protection error): the image was not written") != std::string::npos,
            c.reply == 0xF8)
      << r.err;
  // Only a completed end block records the partition.
  EXPECT_EQ(board->Recorded(), c.exitCode == 0 ? 1 : 0);
  if (c.exitCode != 0) {
    EXPECT_NE(r.err.find("state: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("next: "), std::string::npos) << r.err;
  }
}

const std::string kPartitionInUse =
    "\nERROR: partition 1 is the one the target is running and cannot be overwritten; run again with "
    "--partition 2 and an image linked for it -quitting\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    testing::Values(
        ReplyCase{"AllAcknowledged", BlockKind::Eot, 0, 0x55, 0, kWritten, kOnePage},
        ReplyCase{"SelectInUse", BlockKind::Select, 0, 0xE8, 6, kPartitionInUse.c_str(), kSelectOnly},
        ReplyCase{"SelectAlt50", BlockKind::Select, 0, 0x50, 0, kWritten, kOnePage},
        ReplyCase{"HeaderAlt50", BlockKind::Header, 0, 0x50, 0, kUpdated, kOnePage},
        ReplyCase{"EotAlt50IsUnknown", BlockKind::Eot, 0, 0x50, 5, "Unknown error -quitting\n", kOnePage},
        ReplyCase{"EotPartitionIsUnknown", BlockKind::Eot, 0, 0xE8, 5, "Unknown error -quitting\n", kOnePage},
        ReplyCase{"SelectProtectionIsNoSuccess", BlockKind::Select, 0, 0xF8, 1, "Protection error -quitting\n",
                  kSelectOnly},
        ReplyCase{"SelectVerifyIsUnknown", BlockKind::Select, 0, 0xF9, 5, "Unknown error -quitting\n",
                  kSelectOnly},
        ReplyCase{"SelectProgram", BlockKind::Select, 0, 0xFA, 1, "Program error -quitting\n", kSelectOnly},
        ReplyCase{"SelectErase", BlockKind::Select, 0, 0xFB, 1, "Erase error -quitting\n", kSelectOnly},
        ReplyCase{"SelectAddress", BlockKind::Select, 0, 0xFC, 1, "Invalid address -quitting\n", kSelectOnly},
        ReplyCase{"SelectChecksum", BlockKind::Select, 0, 0xFD, 1, "Checksum error -quitting\n", kSelectOnly},
        ReplyCase{"SelectMode", BlockKind::Select, 0, 0xFE, 1, "Invalid mode -quitting\n", kSelectOnly},
        ReplyCase{"SelectBlockType", BlockKind::Select, 0, 0xFF, 1, "Block type error -quitting\n",
                  kSelectOnly},
        ReplyCase{"SelectTimeout", BlockKind::Select, 0, 0xEA, 1, "Target timeout -quitting\n", kSelectOnly},
        ReplyCase{"SelectPendingCodeIsUnknown", BlockKind::Select, 0, 0xCC, 5, "Unknown error -quitting\n",
                  kSelectOnly},
        ReplyCase{"SelectSilent", BlockKind::Select, 0, kSilent, 5, "Unknown error -quitting\n", kSelectOnly},
        ReplyCase{"HeaderAddress", BlockKind::Header, 0, 0xFC, 1, "Invalid address -quitting\n", kUpToHeader},
        ReplyCase{"Frame1ChecksumStillSendsFrame2", BlockKind::Frame1, 0, 0xFD, 1, "Checksum error -quitting\n",
                  kUpToPage},
        ReplyCase{"Frame1BlockType", BlockKind::Frame1, 0, 0xFF, 1, "Block type error -quitting\n", kUpToPage},
        ReplyCase{"Frame1SilentStillSendsFrame2", BlockKind::Frame1, 0, kSilent, 5, "Unknown error -quitting\n",
                  kUpToPage},
        ReplyCase{"Frame2Program", BlockKind::Frame2, 0, 0xFA, 1, "Program error -quitting\n", kUpToPage},
        ReplyCase{"Frame2Address", BlockKind::Frame2, 0, 0xFC, 1, "Invalid address -quitting\n", kUpToPage},
        ReplyCase{"Frame2Verify", BlockKind::Frame2, 0, 0xF9, 1, "Verification error -quitting\n", kUpToPage},
        ReplyCase{"Frame2Timeout", BlockKind::Frame2, 0, 0xEA, 1, "Target timeout -quitting\n", kUpToPage},
        // a page is erased just before its write
        ReplyCase{"Frame2Erase", BlockKind::Frame2, 0, 0xFB, 1, "Erase error -quitting\n", kUpToPage},
        ReplyCase{"Frame2Unsigned", BlockKind::Frame2, 0, 0xE1, 9, "Refused: the image is not signed -quitting\n",
                  kUpToPage},
        ReplyCase{"Frame2PendingIsUnknown", BlockKind::Frame2, 0, 0xBB, 5, "Unknown error -quitting\n",
                  kUpToPage},
        ReplyCase{"EotChecksum", BlockKind::Eot, 0, 0xFD, 1, "Checksum error -quitting\n", kOnePage},
        ReplyCase{"EotVerify", BlockKind::Eot, 0, 0xF9, 1, "Verification error -quitting\n", kOnePage},
        ReplyCase{"EotTimeout", BlockKind::Eot, 0, 0xEA, 1, "Target timeout -quitting\n", kOnePage},
        ReplyCase{"EotProtectionIsNoSuccess", BlockKind::Eot, 0, 0xF8, 1, "Protection error -quitting\n",
                  kOnePage},
        ReplyCase{"EotSilent", BlockKind::Eot, 0, kSilent, 5, "Unknown error -quitting\n", kOnePage}),
    [](const testing::TestParamInfo<ReplyCase>& i) { return i.param.name; });

TEST_F(OptionMode, FirstFailingFrameReplyNamesTheError) {
  board->SetReply([](BlockKind k, size_t, const std::vector<uint8_t>&) {
    return k == BlockKind::Frame1 ? 0xFD : k == BlockKind::Frame2 ? 0xFA : kDefault;
  });
  const RunResult r = Run(1, P1Image(2));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Reason: Checksum error"), std::string::npos) << r.out;
  EXPECT_EQ(Kinds(board->Blocks()), kUpToPage);  // no second page after the failure
}

// After a refusal a new flasher is handed back: quiet, ']' (a new session),
// then an end block at its header wait, which restarts it into its
// application without recording anything.
struct HandBackCase {
  const char* name;
  BlockKind kind;
  int reply;
  int exitCode;
  size_t failingBlock;  // index of the refused block among the target's blocks
};

void PrintTo(const HandBackCase& c, std::ostream* os) { *os << c.name; }

class HandBack : public NewFlasher, public testing::WithParamInterface<HandBackCase> {};

TEST_P(HandBack, AfterEachKindOfRefusal) {
  const HandBackCase& c = GetParam();
  board->SetReplies(c.kind, {c.reply});
  const RunResult r = Run(1, P1Image(2));
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  const std::vector<Block> blocks = board->Blocks();
  ASSERT_GT(blocks.size(), c.failingBlock);
  EXPECT_EQ(blocks[c.failingBlock].kind, c.kind);
  // A refused first frame is still followed by the second one: the block is only abandoned whole.
  const std::vector<Block> after = After(blocks, c.failingBlock + (c.kind == BlockKind::Frame1 ? 1 : 0));
  ASSERT_EQ(Kinds(after), (std::vector<BlockKind>{BlockKind::Start, BlockKind::Eot})) << r.err;
  EXPECT_GE(after[0].gapBeforeMs, BSL_HOST_QUIET_MS);
  EXPECT_EQ(after[1].state, TargetState::HeaderWait);  // never inside a data phase
  EXPECT_EQ(board->Recorded(), 0);
  EXPECT_EQ(board->Restarts(), 1);
  EXPECT_EQ(board->State(), TargetState::App);
  EXPECT_NE(r.err.find("handing the target back to its application... done"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("state: application running"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandBack,
    testing::Values(HandBackCase{"PartitionInUse", BlockKind::Select, 0xE8, 6, 0},
                    HandBackCase{"EraseError", BlockKind::Select, 0xFB, 1, 0},
                    HandBackCase{"EraseTimedOut", BlockKind::Select, 0xEA, 1, 0},
                    HandBackCase{"ProgramHeaderRefused", BlockKind::Header, 0xFC, 1, 1},
                    HandBackCase{"FirstFrameChecksum", BlockKind::Frame1, 0xFD, 1, 2},
                    HandBackCase{"PageProgramFailed", BlockKind::Frame2, 0xFA, 1, 3},
                    HandBackCase{"UnknownReplyInTheDataPhase", BlockKind::Frame2, 0x42, 5, 3},
                    HandBackCase{"EndBlockChecksum", BlockKind::Eot, 0xFD, 1, 6}),
    [](const testing::TestParamInfo<HandBackCase>& i) { return i.param.name; });

// A hand-back that gets no answer leaves the flasher waiting for a new
// session, which the next run starts at once; left alone it restarts into
// the recorded application after its idle bound. No power cycle is asked for.
TEST_F(OptionMode, UnansweredHandBackSaysTheFlasherWaits) {
  board->SetReplies(BlockKind::Select, {0xFB});
  const RunResult r = Run(1, P1Image());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Kinds(board->Blocks()), kSelectOnly);  // ']' got no answer, so no end block went out
  EXPECT_EQ(board->Raw().back(), ']');
  EXPECT_NE(r.err.find("state: target waiting in its flasher"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("next: run halvex again: the flasher waits for a new session"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("restarts into the recorded application after 600 s"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("power-cycle"), std::string::npos) << r.err;
}

TEST_F(NewFlasher, TheTargetChecksTheImageWhenItAnswers50) {
  RunResult r = Run(1, P1Image(2));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\nthe target checks the image"), std::string::npos) << r.out;
  EXPECT_EQ(board->Recorded(), 1);
  board = std::make_unique<ScriptedBoard>(Flasher::New);
  r = RunProgram({HALVEX_BIN, "--port", board->path(), "--baud", "19200", "--no-wait", P1Image(2)}, "", dir.path(),
                 kRunLimitMs, {}, true);  // on a terminal, with the progress bar
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\nthe target checks the image"), std::string::npos) << r.out;
  board = std::make_unique<ScriptedBoard>(Flasher::New);
  r = Run(1, P1Image(2), {"--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\nProgram terminated\n");
}

// The handshake through a gateway that was not reset, or answered with
// stray bytes: ']' anywhere in the answer counts; otherwise quiet, once more.
struct FindCase {
  const char* name;
  std::function<void(ScriptedBoard&)> setUp;
  size_t startBytes;  // ']' the host sent before the select
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class Finding : public NewFlasher, public testing::WithParamInterface<FindCase> {};

TEST_P(Finding, TheTargetAndUpdatesIt) {
  const FindCase& c = GetParam();
  c.setUp(*board);
  const RunResult r = Run(1, P1Image(2));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(board->Recorded(), 1);
  const std::vector<uint8_t> raw = board->Raw();
  size_t starts = 0;
  while (starts < raw.size() && raw[starts] == ']') ++starts;
  EXPECT_EQ(starts, c.startBytes);
  EXPECT_EQ(raw.at(starts), 0x00);  // then the select header
}

INSTANTIATE_TEST_SUITE_P(
    Table, Finding,
    testing::Values(
        FindCase{"ResetGateway", [](ScriptedBoard&) {}, 1},
        FindCase{"StartByteLateInTheAnswer", [](ScriptedBoard& b) { b.SetHandshakeAnswer({0x00, 0xFF, 0xAA, ']'}); },
                 1},
        FindCase{"NotResetFlasherWaiting", [](ScriptedBoard& b) { b.SetGatewayNotReset(TargetState::HeaderWait); },
                 1},
        // The application takes ']' (starting its flasher) and answers garbage.
        FindCase{"NotResetApplicationRunning", [](ScriptedBoard& b) { b.SetGatewayNotReset(TargetState::App); }, 2},
        FindCase{"NotResetHalfSentBlockOfAnEarlierRun",
                 [](ScriptedBoard& b) {
                   b.SetGatewayNotReset(TargetState::DataPhase);
                   b.SetHalfSentBlock(40);
                 },
                 2}),
    [](const testing::TestParamInfo<FindCase>& i) { return i.param.name; });

// What the handshake observed decides the advice: bytes that are neither the
// echo nor a gateway's own answer mean another line speed (no reset needed);
// the gateway's 0xFE or the application's 0xFF through a relaying gateway ask
// for a gateway reset; silence asks to check the port, cable and rate.
TEST_F(OptionMode, HandshakeAnswers) {
  struct {
    int reply;
    const char* baud;
    const char* reason;
    const char* state;
    const char* next;
  } cases[] = {
      {'x', "19200", "the board answered 0x78",
       "state: application running (the gateway answered 0x78 at another line speed",
       "next: run halvex again with the gateway's baud rate, --baud 115200"},
      {0xFE, "19200", "the board answered 0xFE", "state: gateway needs a reset (it answered 0xFE",
       "next: reset the gateway board, then run halvex again"},
      // What a 115200 Bd gateway's answer reads as at 19200: the rate first, the reset only if that fails.
      {0xFF, "19200", "the board answered 0xFF",
       "state: application running (the answer 0xFF is what a gateway at 115200 Bd sends back at 19200 Bd",
       "next: run halvex again with --baud 115200 (no reset is needed); if the answer is 0xFF again, reset the "
       "gateway board"},
      // At a rate no gateway runs at, any answer is the rate's doing (0xFE: a 19200 Bd 0xFF read at 38400).
      {0xFE, "38400", "the board answered 0xFE",
       "state: application running (the gateway answered 0xFE at another line speed than 38400 Bd",
       "next: run halvex again with the gateway's baud rate, --baud 19200"},
      {kSilent, "19200", "no reply from the board within 2.0 s", "state: unknown: nothing answered on ",
       "is the gateway's adapter"},
  };
  for (const auto& c : cases) {
    ScriptedBoard b;
    b.SetHandshakeReply(c.reply);
    const RunResult r = RunProgram({HALVEX_BIN, "--port", b.path(), "--baud", c.baud, "--timeout", "5.5", P1Image()},
                                   "", dir.path(), kRunLimitMs);
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_EQ(r.out, "\nSetup communication with XMC1x00 board... \nERROR: ASC BSL initialization failed - quitting\n");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.state), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.next), std::string::npos) << r.err;
    // the first line names the device
    EXPECT_EQ(r.err.find("port: " + b.path() + " at " + c.baud + " Bd\n"), 0u) << r.err;
    EXPECT_EQ(b.Raw(), (std::vector<uint8_t>{']', ']'}));  // tried once more, then gave up
  }
}

// Another program that has the port open (a terminal left running) takes the
// board's answers; the advice names it, and once it is closed the next run
// works without any reset.
TEST_F(NewFlasher, AnotherProgramOnTheLineIsNamed) {
  board->SetHandshakeReply(kSilent);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(board->path().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) _exit(126);
    dup2(fd, 0);
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(holder, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const RunResult r = Run(1, P1Image(), {}, "5.5");
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(r.exitCode, 5);
  const std::string pid = std::to_string(holder);
  EXPECT_NE(r.err.find("state: target probably waiting in its flasher: sleep (pid " + pid + ") also has " +
                       board->path() + " open"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("next: close sleep (pid " + pid + "), then run halvex again"), std::string::npos) << r.err;
}

// A port held by another halvex: the advice is to close it, not to check
// --port; closing it is enough.
TEST_F(OptionMode, PortBusyAdviceIsToCloseTheOtherProgram) {
  const int fd = open(board->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult r = Run(1, P1Image());
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_NE(r.err.find("next: close the other program that uses " + board->path()), std::string::npos) << r.err;
  close(fd);
  r = Run(1, P1Image());
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The port refusals each get their own step.
TEST_F(OptionMode, PortAdviceFitsTheFault) {
  struct {
    std::string port, baud;
    const char* next;
  } cases[] = {
      {"/dev/no-such-port", "19200", "next: name the gateway's serial port (/dev/no-such-port is not one)"},
      {"/dev/null", "19200", "next: name the gateway's serial port (/dev/null is not one)"},
      {board->path(), "12345", "next: give the gateway's baud rate: --baud 19200, or 115200"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunProgram({HALVEX_BIN, "-p", c.port, "-b", c.baud, P1Image()}, "", dir.path(), kRunLimitMs);
    EXPECT_EQ(r.exitCode, 4) << c.port;
    EXPECT_NE(r.err.find(c.next), std::string::npos) << r.err;
  }
}

// "com250" means a COM port even where a file ./com250 exists; the run
// names the device it opens and the file it did not.
TEST_F(OptionMode, ComNameBesideAFileOfThatName) {
  Image("com250", "");
  const RunResult r = RunProgram({HALVEX_BIN, "-p", "com250", P1Image()}, "", dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_EQ(r.err.find("port: /dev/ttyS249 (typed com250) at 19200 Bd\n"), 0u) << r.err;
  EXPECT_NE(r.err.find("note: ./com250 here is not what com250 opens"), std::string::npos) << r.err;
}

// Short options and the default rate reach the wire as the long ones do.
TEST_F(OptionMode, ShortOptionsAndTheDefaultRate) {
  const RunResult r = RunProgram({HALVEX_BIN, "-p", board->path(), "-P", "1", "-q", "--no-wait", P1Image()}, "",
                                 dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(board->BaudSeen(), 19200u);
  EXPECT_EQ(board->Recorded(), 1);
}

// Bytes left on the host's side of the line from an earlier run: never taken
// for the handshake's answer (the stale ']' with a dead board would be).
TEST_F(OptionMode, BytesLeftOnTheLineBeforeTheRunAreNotTakenForTheEcho) {
  board->InjectToHost({0xFF, 0x55, 0x00});
  RunResult r = Run(1, P1Image());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(board->Raw().at(0), ']');

  board = std::make_unique<ScriptedBoard>();
  board->SetHandshakeReply(kSilent);
  board->InjectToHost({']', ']'});
  r = Run(1, P1Image(), {}, "5.5");
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_EQ(board->Raw(), (std::vector<uint8_t>{']', ']'}));  // no select went out
}

TEST_F(OptionMode, SilentLineEndsWithinTheTimeout) {
  board->SetReplies(BlockKind::Select, {kSilent});
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult r = Run(1, P1Image(), {}, "5.5");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.err.find("no reply from the board within 5.5 s"), std::string::npos) << r.err;
  EXPECT_LT(s, 9.5);  // the bound was the 5.5 s asked for, not the 10 s default
}

TEST_F(NewFlasher, PortThatGoesAwayIsReportedAtOnce) {
  board->SetReplyDelay(BlockKind::Select, 20000);  // an erase that never ends
  bool hung = false;
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult r = Run(1, P1Image(), {}, "30", [&](int) {
    if (!hung && board->Blocks().size() == 1) {
      board->HangUp();
      hung = true;
    }
  });
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(hung);
  EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("the serial port went away"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("state: unknown: the serial port went away"), std::string::npos) << r.err;
  EXPECT_LT(s, 15.0);  // not after the 30 s bound
}

// Ctrl-C: stop at the next safe point, hand the target back, say what was
// written, exit 130. Never an end block in the data phase.
struct InterruptCase {
  const char* name;
  BlockKind delayed;   // its reply comes late; SIGINT once it has arrived
  int delayMs;
  size_t arrivedAfter; // blocks received when the signal goes
  const char* written;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class Interrupt : public NewFlasher, public testing::WithParamInterface<InterruptCase> {};

TEST_P(Interrupt, HandsTheTargetBack) {
  const InterruptCase& c = GetParam();
  board->SetReplyDelay(c.delayed, c.delayMs);
  bool sent = false;
  const RunResult r = Run(1, P1Image(3), {}, "10", [&](int pid) {
    if (!sent && board->Blocks().size() >= c.arrivedAfter) {
      kill(pid, SIGINT);
      sent = true;
    }
  });
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_NE(r.err.find(c.written), std::string::npos) << r.err;
  const std::vector<Block> blocks = board->Blocks();
  ASSERT_GE(blocks.size(), 2u);
  EXPECT_EQ(blocks[blocks.size() - 2].kind, BlockKind::Start);
  EXPECT_EQ(blocks.back().kind, BlockKind::Eot);
  for (const Block& b : blocks)
    if (b.kind == BlockKind::Eot) {
      EXPECT_EQ(b.state, TargetState::HeaderWait);
    }
  EXPECT_EQ(board->Recorded(), 0);
  EXPECT_EQ(board->Restarts(), 1);
  EXPECT_NE(r.err.find("state: application running"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Interrupt,
    testing::Values(InterruptCase{"AtTheSelect", BlockKind::Select, 1500, 1, "no page was written"},
                    InterruptCase{"BetweenPages", BlockKind::Frame2, 1500, 4, "erased and 0 of 3 pages"},
                    // Stopped while the first frame's reply is awaited: the second frame never goes out.
                    InterruptCase{"MidBlock", BlockKind::Frame1, 300, 5, "erased and 1 of 3 pages"}),
    [](const testing::TestParamInfo<InterruptCase>& i) { return i.param.name; });

// A second Ctrl-C while the target is handed back does not cut the hand-back
// short: halvex says how long it waits at most, the end block still goes out
// at the header wait and is answered, and the run ends with 130 after it.
TEST_F(NewFlasher, SecondCtrlCDuringTheHandBackLetsItFinish) {
  board->SetReplyDelay(BlockKind::Select, 1500);
  int sent = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto firstAt = t0;
  double secondAt = 0;
  const RunResult r = Run(1, P1Image(3), {}, "10", [&](int pid) {
    if (sent == 0 && !board->Blocks().empty()) {
      kill(pid, SIGINT);
      firstAt = std::chrono::steady_clock::now();
      sent = 1;
    } else if (sent == 1 && std::chrono::steady_clock::now() - firstAt > std::chrono::milliseconds(400)) {
      // The first stopped the select's wait within 100 ms; the hand-back's
      // quiet wait runs now.
      kill(pid, SIGINT);
      secondAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      sent = 2;
    }
  });
  const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(sent, 2);
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.err.find("Ctrl-C again: waiting at most "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("handing the target back to its application... "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("state: application running"), std::string::npos) << r.err;
  EXPECT_EQ(board->Restarts(), 1);
  EXPECT_EQ(Kinds(board->Blocks()).back(), BlockKind::Eot);
  // Within the bound it printed.
  const size_t at = r.err.find("waiting at most ");
  ASSERT_NE(at, std::string::npos);
  const double bound = std::stod(r.err.substr(at + 16));
  EXPECT_LE(ended - secondAt, bound + 1.0);
  std::printf("second Ctrl-C to the end: %.2f s (bound %.0f s)\n", ended - secondAt, bound);
}

// Which files reach the target, and as which pages.
struct FileCase {
  const char* name;
  std::string text;
  uint8_t partition;
  std::vector<uint8_t> pages;  // expected page stream; empty: refused before any block
  const char* reason;          // refusal reason on stderr
  const char* next = nullptr;  // the step for that kind of refusal
};

std::vector<uint8_t> Concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<uint8_t> ReadBinary(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> PadToPage(std::vector<uint8_t> v) {
  v.resize((v.size() + 255) / 256 * 256, 0);
  return v;
}

std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<FileCase> FileCases() {
  const std::vector<uint8_t> p = AppImage(P1, 1024, 6);
  const std::vector<uint8_t> s16 = AppImage(P1, 16, 1);
  const std::string up = HexRecord(4, 0, {0x10, 0x00}) + "\n";
  const std::string end = ":00000001FF\n";
  const std::vector<uint8_t> head = {0x00, 0x40, 0x00, 0x20, 0x01, 0x41, 0x00, 0x10};
  std::vector<uint8_t> srecP1 = head;
  for (int i = 0; i < 0x300 - 8; ++i) srecP1.push_back(static_cast<uint8_t>(0x11 * (i % 5 + 1)));
  std::vector<uint8_t> srecGap = head;
  srecGap.resize(256, 0xA5);
  std::vector<FileCase> c;
  c.push_back({"ConsecutivePages", MakeHex(P1, p), 1, p, nullptr});
  c.push_back({"PartitionFromLinkAddress", MakeHex(P2, AppImage(P2, 512, 3)), 0, AppImage(P2, 512, 3), nullptr});
  c.push_back({"SmallGap", up + HexRecord(0, 0x4000, s16) + "\n" + HexRecord(0, 0x4020, s16) + "\n" + end, 1,
               PadToPage(Concat({s16, std::vector<uint8_t>(16, 0), s16})), nullptr});
  c.push_back({"LargeGapSentAsZeroPages",
               up + HexRecord(0, 0x4000, s16) + "\n" + HexRecord(0, 0x4600, s16) + "\n" + end, 1,
               PadToPage(Concat({s16, std::vector<uint8_t>(0x600 - 16, 0), s16})), nullptr});
  c.push_back({"LowercaseDigits", MakeHex(P1, p, 16, true), 1, p, nullptr});
  c.push_back({"LongRecords", MakeHex(P1, p, 255), 1, p, nullptr});
  c.push_back({"SrecCatImage", ReadText(HALVEX_FIXTURES "/srec_p1.hex"), 1, srecP1, nullptr});
  c.push_back({"SrecCatGap", ReadText(HALVEX_FIXTURES "/srec_gap.hex"), 1,
               PadToPage(Concat({srecGap, std::vector<uint8_t>(0x700, 0), std::vector<uint8_t>(0x40, 0x5A)})),
               nullptr});
  c.push_back({"ObjcopyImagePartition2", ReadText(HALVEX_FIXTURES "/objcopy_p2.hex"), 2,
               PadToPage(ReadBinary(HALVEX_FIXTURES "/pattern.bin")), nullptr});
  c.push_back({"GivenPartitionDisagrees", MakeHex(P2, AppImage(P2, 256)), 1, {}, "linked for partition 2",
               "next: give an image linked for partition 1, or leave out --partition"});
  c.push_back({"ObjcopyImageForOtherPartition", ReadText(HALVEX_FIXTURES "/objcopy_p2.hex"), 1, {},
               "linked for partition 2"});
  c.push_back({"LinkedForNeitherPartition", MakeHex(0x10001000, AppImage(0x10001000, 256)), 0, {},
               "neither partition 1", "next: link the image for one partition"});
  c.push_back({"TooLarge", MakeHex(P1, AppImage(P1, 0x4100, 1)), 1, {}, "larger than partition 1", "next: link the image for one partition"});
  c.push_back({"NoApplicationHeader", MakeHex(P1, Pattern(256, 1)), 1, {}, "application header", "next: give an application image"});
  std::string bad = MakeHex(P1, p);
  bad[bad.find('\n', 20) - 1] ^= 1;  // last checksum digit of the first data record
  c.push_back({"BadChecksum", bad, 1, {}, "record checksum is wrong", "next: the file is damaged"});
  c.push_back({"NoEndOfFileRecord", MakeHex(P1, p).substr(0, MakeHex(P1, p).size() - 12), 1, {},
               "no end-of-file record"});
  c.push_back({"OverlongLine", up + ":" + std::string(2000, 'A') + "\n", 1, {}, "longer than any", "next: the file is damaged"});
  c.push_back({"NoDataRecords", up + end, 1, {}, "no data records"});
  // What users give instead of a HEX file, and a stray record below a
  // partition-2 image, which the refusal must point at by its line.
  std::string bin(reinterpret_cast<const char*>(p.data()), p.size());
  c.push_back({"BinaryImage", bin, 0, {}, "not an Intel HEX record", "next: give the Intel HEX file (.hex)"});
  c.push_back({"ElfFile", std::string("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\n", 17) + bin, 0, {},
               "line 1 is not an Intel HEX record", "next: give the Intel HEX file (.hex)"});
  const std::string p2 = MakeHex(P2, AppImage(P2, 0xAD0, 4));
  c.push_back({"StrayRecordBelowTheImage", up + HexRecord(0, 0x7F00, s16) + "\n" + p2, 0, {},
               "line 2: stray data at 0x10007F00 (16 bytes in partition 1) below the rest of the image, which starts at "
               "0x10008000",
               "next: link the image for one partition"});
  return c;
}

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class Files : public OptionMode, public testing::WithParamInterface<FileCase> {};

TEST_P(Files, ReachTheTargetPageByPageOrNotAtAll) {
  const FileCase& c = GetParam();
  const RunResult r = Run(c.partition, Image("f.hex", c.text));
  if (c.pages.empty()) {
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, Fail("Invalid hexfile"));
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("state: application running (nothing was written"), std::string::npos) << r.err;
    if (c.next != nullptr) {
      EXPECT_NE(r.err.find(c.next), std::string::npos) << r.err;
    }
    EXPECT_TRUE(board->Raw().empty());  // refused before the port was opened
    return;
  }
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const uint8_t partition = c.partition != 0 ? c.partition : 2;
  const std::vector<Block> expected = ExpectedBlocks(partition, c.pages);
  const std::vector<Block> got = board->Blocks();
  ASSERT_EQ(Kinds(got), Kinds(expected));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, expected[i].bytes) << "block " << i;
  EXPECT_EQ(r.out.substr(0, r.out.find("\nProgram terminated")),
            kSetup + ProgressLines(partition == 1 ? P1 : P2, c.pages.size() / 256) + "\n");
  EXPECT_TRUE(EndsWithSummary(r.out, partition, static_cast<unsigned>(c.pages.size() / 256))) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Table, Files, testing::ValuesIn(FileCases()),
                         [](const testing::TestParamInfo<FileCase>& i) { return i.param.name; });

TEST_F(OptionMode, MissingFileTouchesNothing) {
  const RunResult r = Run(1, "no-such.hex");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, Fail("Invalid hexfile"));
  EXPECT_NE(r.err.find("cannot open no-such.hex"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("next: check the file's name and path"), std::string::npos) << r.err;
  EXPECT_TRUE(board->Raw().empty());
}

TEST_F(OptionMode, QuietPrintsOnlyTheFinalText) {
  const RunResult r = Run(1, P1Image(2), {"--quiet"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "\nProgram terminated\n");
}

TEST_F(OptionMode, TerminalShowsOneProgressBarLine) {
  const std::string file = P1Image(4);
  const RunResult r = RunProgram(
      {HALVEX_BIN, "--port", board->path(), "--baud", "19200", "--partition", "1", "--no-wait", file}, "", dir.path(),
      kRunLimitMs, {}, true);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("Programming data block"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r[" + std::string(24, '#') + "]   4/4 pages   1024/1024 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Program terminated"), std::string::npos);
}

TEST_F(OptionMode, PagePauseIsHonoured) {
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult r = Run(1, P1Image(2), {"--page-pause", "300"});
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(s, 0.6);  // two pages, 300 ms each
}

// The serial port's refusals: exit code 4, port left closed, a reason on
// stderr. Any path length is a name; only the system says it is missing.
TEST_F(OptionMode, PortRefusals) {
  struct {
    std::string port;
    std::string baud;
    const char* reason;
  } cases[] = {
      {"/dev/no-such-port", "19200", "cannot open /dev/no-such-port"},
      {board->path(), "12345", "12345 Bd is not a baud rate"},
      {board->path(), "0", "0 Bd is not a baud rate"},
      {board->path(), "-19200", "is not a baud rate"},
      {"/dev/" + std::string(300, 'x'), "19200", "cannot open /dev/xxxxxxxx"},
      {"/dev/null", "19200", "not a serial port"},
  };
  const std::string file = P1Image();
  for (const auto& c : cases) {
    const RunResult r = RunProgram({HALVEX_BIN, "--port", c.port, "--baud", c.baud, "--partition", "1", file},
                                   "", dir.path(), kRunLimitMs);
    EXPECT_EQ(r.exitCode, 4) << c.port;
    EXPECT_EQ(r.out, "\nERROR: COM Port initialization failed - quitting\n") << c.port;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  EXPECT_TRUE(board->Raw().empty());
}

TEST_F(OptionMode, PortInUseIsRefused) {
  const int fd = open(board->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const RunResult r = Run(1, P1Image());
  close(fd);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
  EXPECT_TRUE(board->Raw().empty());
}

TEST(PortNames, TypedNamesBecomeDevicePaths) {
  const std::pair<std::string, const char*> cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COM1", "/dev/ttyS0"},   {"com40", "/dev/ttyS39"},
      {"ttyACM1", "/dev/ttyACM1"},      {"COM0", "/dev/COM0"},    {"COM5x", "/dev/COM5x"},
      {"COM100", "/dev/ttyS99"},        {"COM999", "/dev/ttyS998"}, {"COM1000", "/dev/COM1000"},
      {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
       "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"},  // any length
      {"", nullptr},
      {"tty\x01", nullptr},
  };
  for (const auto& [name, path] : cases) {
    std::string out;
    char why[100] = "";
    const bool ok = COM_DeviceName(name.c_str(), &out, why, sizeof(why));
    EXPECT_EQ(ok, path != nullptr) << name;
    if (path != nullptr) {
      EXPECT_EQ(out, path);
    } else {
      EXPECT_NE(why[0], '\0');
    }
  }
}

// A made-up /sys: a USB adapter with its IDs, an on-board UART, a serial8250
// placeholder without hardware, and a virtual terminal.
TEST(PortList, SysfsTreeGivesUsbPortsWithTheirIds) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path sys = dir.path() + "/sys";
  const fs::path usb = sys / "devices/pci0000:00/usb1/1-2";
  const fs::path usbTty = usb / "1-2:1.0/ttyUSB0";
  fs::create_directories(usbTty);
  fs::create_directories(sys / "bus/usb-serial");
  fs::create_directories(sys / "bus/platform");
  fs::create_directories(sys / "bus/pnp");
  fs::create_symlink(sys / "bus/usb-serial", usbTty / "subsystem");
  std::ofstream(usb / "idVendor") << "0403\n";
  std::ofstream(usb / "idProduct") << "6001\n";
  std::ofstream(usb / "manufacturer") << "FTDI\n";
  std::ofstream(usb / "product") << "FT232R USB UART\n";
  std::ofstream(usb / "serial") << "A1B2C3\n";
  const fs::path uart = sys / "devices/pnp0/00:01";
  fs::create_directories(uart);
  fs::create_symlink(sys / "bus/pnp", uart / "subsystem");
  const fs::path placeholder = sys / "devices/platform/serial8250";
  fs::create_directories(placeholder);
  fs::create_symlink(sys / "bus/platform", placeholder / "subsystem");
  for (const char* n : {"ttyUSB0", "ttyS0", "ttyS3", "tty1"}) fs::create_directories(sys / "class/tty" / n);
  fs::create_symlink(usbTty, sys / "class/tty/ttyUSB0/device");
  fs::create_symlink(uart, sys / "class/tty/ttyS0/device");
  fs::create_symlink(placeholder, sys / "class/tty/ttyS3/device");

  const std::vector<TPortInfo> ports = COM_ListPorts(sys.c_str());
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].name, "/dev/ttyS0");
  EXPECT_FALSE(ports[0].usb);
  EXPECT_EQ(ports[1].name, "/dev/ttyUSB0");
  EXPECT_TRUE(ports[1].usb);
  EXPECT_EQ(ports[1].description, "USB 0403:6001 FTDI FT232R USB UART, serial A1B2C3");
}

TEST(OptionLine, HelpVersionAndBadArguments) {
  TempDir dir;
  RunResult r = RunProgram({HALVEX_BIN, "--help"}, "", dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0);
  for (const char* text : {"--partition", "-p,--port", "-b,--baud", "(default 19200)", "-P,--partition", "0xE8", "--list-ports", "at least 5.5", "2 usage", "3 file refused",
                           "4 port", "5 no or wrong answer", "6 partition in use", "130 interrupted", "console"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  r = RunProgram({HALVEX_BIN, "--version"}, "", dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("halvex ", 0), 0u);
  r = RunProgram({HALVEX_BIN, "--list-ports"}, "", dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.out.empty());
  struct {
    std::vector<std::string> args;
    const char* text;
  } bad[] = {
      {{"--port", "COM5", "--baud", "19200", "--partition", "3", "a.hex"}, "partition"},
      {{"--port", "COM5", "--baud", "19200", "--partition", "1"}, "FILE.hex is required"},
      {{"--port", "COM5", "--baud", "fast", "--partition", "1", "a.hex"}, "baud"},
      {{"--port", "COM5", "--baud", "19200", "--timeout", "0", "a.hex"}, "up to 5.5 s"},
      {{"--port", "COM5", "--baud", "19200", "--timeout", "5.4", "a.hex"}, "give 5.5 to 3600"},
      {{"--port", "COM5", "--baud", "19200", "--frobnicate", "a.hex"}, "frobnicate"},
  };
  for (auto& b : bad) {
    std::vector<std::string> argv = b.args;
    argv.insert(argv.begin(), HALVEX_BIN);
    r = RunProgram(argv, "", dir.path(), kRunLimitMs);
    EXPECT_EQ(r.exitCode, 2) << b.text;
    EXPECT_NE(r.err.find(b.text), std::string::npos) << r.err;
  }
  // Without --baud the run goes on at 19200: refused for the missing file (3), not as usage.
  r = RunProgram({HALVEX_BIN, "--port", "COM5", "--partition", "1", "a.hex"}, "", dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 3) << r.err;
  // The floor itself is allowed: refused for the missing file (3), not as usage.
  r = RunProgram({HALVEX_BIN, "--port", "COM5", "--baud", "19200", "--timeout", "5.5", "a.hex"}, "", dir.path(),
                 kRunLimitMs);
  EXPECT_EQ(r.exitCode, 3) << r.err;
}

}  // namespace
