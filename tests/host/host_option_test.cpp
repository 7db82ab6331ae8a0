// The real halvex binary in option mode against a scripted board on a
// pseudo-terminal: the exact bytes on the wire, how each reply ends the run,
// which files reach the target at all, and the serial port's refusals.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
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
  blocks.push_back({BlockKind::Select, Header(BSL_MODE_SELECT_PARTITION, bsl_select_value(partition))});
  blocks.push_back({BlockKind::Header, Header(BSL_MODE_PROGRAM, partition == 1 ? P1 : P2)});
  for (size_t at = 0; at < pages.size(); at += BSL_PAGE_LEN) {
    std::vector<uint8_t> f1(BSL_FRAME_LEN), f2(BSL_FRAME_LEN);
    bsl_build_frame1(f1.data(), pages.data() + at, BSL_DATA_TAG);
    bsl_build_frame2(f2.data(), pages.data() + at);
    blocks.push_back({BlockKind::Frame1, f1});
    blocks.push_back({BlockKind::Frame2, f2});
  }
  std::vector<uint8_t> eot(BSL_HEADER_LEN);
  bsl_build_eot(eot.data());
  blocks.push_back({BlockKind::Eot, eot});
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

class OptionMode : public testing::Test {
 protected:
  RunResult Run(uint8_t partition, const std::string& file, std::vector<std::string> extra = {},
                const std::string& timeout = "10") {
    std::vector<std::string> argv = {HALVEX_BIN, "--port", board.path(), "--baud", "19200", "--partition",
                                     std::to_string(partition), "--timeout", timeout};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(file);
    return RunProgram(argv, "", dir.path(), kRunLimitMs);
  }
  std::string Image(const std::string& name, const std::string& text) { return dir.Write(name, text); }

  ScriptedBoard board;
  TempDir dir;
};

TEST_F(OptionMode, HealthyDownloadPutsExactBlocksOnTheWireAndReportsEachPage) {
  const std::vector<uint8_t> data = Pattern(3 * 256, 4);
  const RunResult r = Run(1, Image("a.hex", MakeHex(P1, data)));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, kSetup + ProgressLines(P1, 3) + "\n" + "\nProgram terminated\n");
  EXPECT_EQ(board.BaudSeen(), 19200u);
  const std::vector<uint8_t> raw = board.Raw();
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw[0], ']');
  const std::vector<Block> expected = ExpectedBlocks(1, data);
  const std::vector<Block> got = board.Blocks();
  ASSERT_EQ(Kinds(got), Kinds(expected));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, expected[i].bytes) << "block " << i;
  EXPECT_EQ(raw.size(), 1 + 16 + 16 + 3 * 272 + 16u);
}

TEST_F(OptionMode, Partition2SelectAndProgramHeaders) {
  const std::vector<uint8_t> data = Pattern(256, 8);
  const RunResult r = Run(2, Image("b.hex", MakeHex(P2, data)));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Block> got = board.Blocks();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(got[1].bytes, (std::vector<uint8_t>{0, 0, 0x10, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x90}));
  EXPECT_EQ(got.back().bytes, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(OptionMode, ZeroPageFramesCarryOnlyTheTagInTheirChecksums) {
  const RunResult r = Run(1, Image("z.hex", MakeHex(P1, std::vector<uint8_t>(256, 0))));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Block> got = board.Blocks();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2].bytes[135], 0x01);
  EXPECT_EQ(got[3].bytes[135], 0x00);
}

// How each reply of the board ends the run.
struct ReplyCase {
  const char* name;
  BlockKind kind;  // the block whose n-th instance gets `reply`
  size_t n;
  int reply;
  int exitCode;
  const char* finalText;           // the last line on stdout
  std::vector<BlockKind> sent;     // everything the host wrote after the start byte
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

TEST_P(Replies, EndTheRunAsTheirCodeSays) {
  const ReplyCase& c = GetParam();
  board.SetReplies(c.kind, std::vector<int>(c.n, 0x55));
  board.SetReply([c](BlockKind k, size_t n, const std::vector<uint8_t>&) {
    return k == c.kind && n == c.n ? c.reply : 0x55;
  });
  // Short bound only where a reply is meant to be missing, so a loaded machine cannot lose one.
  const RunResult r = Run(1, Image("a.hex", MakeHex(P1, Pattern(256, 2))), {}, c.reply == kSilent ? "1" : "10");
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
  const std::string text = c.finalText;
  ASSERT_GE(r.out.size(), text.size());
  EXPECT_EQ(r.out.substr(r.out.size() - text.size()), text) << r.out;
  EXPECT_EQ(Kinds(board.Blocks()), c.sent);
  EXPECT_EQ(r.err.find("warning: the target answered 0xF8") != std::string::npos, c.reply == 0xF8) << r.err;
}

const std::string kPartitionInUse =
    "\nERROR: partition 1 is the one the target is running and cannot be overwritten; run again with "
    "--partition 2 and an image linked for it -quitting\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Replies,
    testing::Values(
        ReplyCase{"AllAcknowledged", BlockKind::Eot, 0, 0x55, 0, "\nProgram terminated\n", kOnePage},
        ReplyCase{"SelectInUse", BlockKind::Select, 0, 0xE8, 1, kPartitionInUse.c_str(), kSelectOnly},
        ReplyCase{"SelectAlt50", BlockKind::Select, 0, 0x50, 0, "\nProgram terminated\n", kOnePage},
        ReplyCase{"HeaderAlt50", BlockKind::Header, 0, 0x50, 0, "\nProgram terminated\n", kOnePage},
        ReplyCase{"EotAlt50IsUnknown", BlockKind::Eot, 0, 0x50, 1, "Unknown error -quitting\n", kOnePage},
        ReplyCase{"EotPartitionIsUnknown", BlockKind::Eot, 0, 0xE8, 1, "Unknown error -quitting\n", kOnePage},
        ReplyCase{"SelectProtectionEndsAsSuccess", BlockKind::Select, 0, 0xF8, 0, "\nProgram terminated\n",
                  kSelectOnly},
        ReplyCase{"SelectVerifyIsUnknown", BlockKind::Select, 0, 0xF9, 1, "Unknown error -quitting\n",
                  kSelectOnly},
        ReplyCase{"SelectProgram", BlockKind::Select, 0, 0xFA, 1, "Program error -quitting\n", kSelectOnly},
        ReplyCase{"SelectErase", BlockKind::Select, 0, 0xFB, 1, "Erase error -quitting\n", kSelectOnly},
        ReplyCase{"SelectAddress", BlockKind::Select, 0, 0xFC, 1, "Invalid address -quitting\n", kSelectOnly},
        ReplyCase{"SelectChecksum", BlockKind::Select, 0, 0xFD, 1, "Checksum error -quitting\n", kSelectOnly},
        ReplyCase{"SelectMode", BlockKind::Select, 0, 0xFE, 1, "Invalid mode -quitting\n", kSelectOnly},
        ReplyCase{"SelectBlockType", BlockKind::Select, 0, 0xFF, 1, "Block type error -quitting\n",
                  kSelectOnly},
        ReplyCase{"SelectPendingCodeIsUnknown", BlockKind::Select, 0, 0xCC, 1, "Unknown error -quitting\n",
                  kSelectOnly},
        ReplyCase{"SelectSilent", BlockKind::Select, 0, kSilent, 1, "Unknown error -quitting\n", kSelectOnly},
        ReplyCase{"HeaderAddress", BlockKind::Header, 0, 0xFC, 1, "Invalid address -quitting\n", kUpToHeader},
        ReplyCase{"Frame1ChecksumStillSendsFrame2", BlockKind::Frame1, 0, 0xFD, 1, "Checksum error -quitting\n",
                  kUpToPage},
        ReplyCase{"Frame1BlockType", BlockKind::Frame1, 0, 0xFF, 1, "Block type error -quitting\n", kUpToPage},
        ReplyCase{"Frame1SilentStillSendsFrame2", BlockKind::Frame1, 0, kSilent, 1, "Unknown error -quitting\n",
                  kUpToPage},
        ReplyCase{"Frame2Program", BlockKind::Frame2, 0, 0xFA, 1, "Program error -quitting\n", kUpToPage},
        ReplyCase{"Frame2Address", BlockKind::Frame2, 0, 0xFC, 1, "Invalid address -quitting\n", kUpToPage},
        ReplyCase{"Frame2Verify", BlockKind::Frame2, 0, 0xF9, 1, "Verification error -quitting\n", kUpToPage},
        ReplyCase{"Frame2EraseIsUnknown", BlockKind::Frame2, 0, 0xFB, 1, "Unknown error -quitting\n", kUpToPage},
        ReplyCase{"Frame2PendingIsUnknown", BlockKind::Frame2, 0, 0xBB, 1, "Unknown error -quitting\n",
                  kUpToPage},
        ReplyCase{"EotChecksum", BlockKind::Eot, 0, 0xFD, 1, "Checksum error -quitting\n", kOnePage},
        ReplyCase{"EotProtectionEndsAsSuccess", BlockKind::Eot, 0, 0xF8, 0, "\nProgram terminated\n", kOnePage},
        ReplyCase{"EotSilent", BlockKind::Eot, 0, kSilent, 1, "Unknown error -quitting\n", kOnePage}),
    [](const testing::TestParamInfo<ReplyCase>& i) { return i.param.name; });

TEST_F(OptionMode, FirstFailingFrameReplyNamesTheError) {
  board.SetReply([](BlockKind k, size_t, const std::vector<uint8_t>&) {
    return k == BlockKind::Frame1 ? 0xFD : k == BlockKind::Frame2 ? 0xFA : 0x55;
  });
  const RunResult r = Run(1, Image("a.hex", MakeHex(P1, Pattern(512, 2))));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Reason: Checksum error"), std::string::npos) << r.out;
  EXPECT_EQ(Kinds(board.Blocks()), kUpToPage);  // no second page after the failure
}

TEST_F(OptionMode, HandshakeAnswers) {
  for (int reply : {int{'x'}, 0xFE, kSilent}) {
    ScriptedBoard b;
    b.SetHandshakeReply(reply);
    const RunResult r = RunProgram({HALVEX_BIN, "--port", b.path(), "--baud", "19200", "--partition", "1",
                                    "--timeout", reply == kSilent ? "0.3" : "10", "a.hex"},
                                   "", dir.path(), kRunLimitMs);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "\nSetup communication with XMC1x00 board... \nERROR: ASC BSL initialization failed - quitting\n");
    EXPECT_NE(r.err.find(reply == kSilent ? "no reply from the board within 0.3 s" : "the board answered 0x"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(b.Raw(), std::vector<uint8_t>{']'});
  }
}

TEST_F(OptionMode, BytesLeftOnTheLineBeforeTheRunAreNotTakenForTheEcho) {
  board.InjectToHost({0xFF, 0x55, 0x00});
  const RunResult r = Run(1, Image("a.hex", MakeHex(P1, Pattern(256, 4))));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(board.Raw().at(0), ']');
}

TEST_F(OptionMode, SilentLineEndsWithinTheTimeout) {
  board.SetReplies(BlockKind::Select, {kSilent});
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult r = Run(1, Image("a.hex", MakeHex(P1, Pattern(256, 2))), {}, "0.5");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no reply from the board within 0.5 s"), std::string::npos) << r.err;
  EXPECT_LT(s, 9.0);  // the bound was the 0.5 s asked for, not the 10 s default
}

// Which files reach the target, and as which pages.
struct FileCase {
  const char* name;
  std::string text;
  uint8_t partition;
  std::vector<uint8_t> pages;  // expected page stream; empty: refused before any block
  const char* reason;          // refusal reason on stderr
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
  const std::vector<uint8_t> p = Pattern(1024, 6);
  const std::vector<uint8_t> s16 = Pattern(16, 1);
  const std::string up = HexRecord(4, 0, {0x10, 0x00}) + "\n";
  std::vector<uint8_t> srecP1;
  for (int i = 0; i < 0x300; ++i) srecP1.push_back(static_cast<uint8_t>(0x11 * (i % 5 + 1)));
  std::vector<FileCase> c;
  c.push_back({"ConsecutivePages", MakeHex(P1, p), 1, p, nullptr});
  c.push_back({"UnalignedStart", MakeHex(P1 + 0x30, s16), 1,
               Concat({std::vector<uint8_t>(0x30, 0), s16, std::vector<uint8_t>(256 - 0x40, 0)}), nullptr});
  c.push_back({"SmallGap", up + HexRecord(0, 0x4000, s16) + "\n" + HexRecord(0, 0x4020, s16) + "\n", 1,
               PadToPage(Concat({s16, std::vector<uint8_t>(16, 0), s16})), nullptr});
  c.push_back({"LargeGapSentAsZeroPages", up + HexRecord(0, 0x4000, s16) + "\n" + HexRecord(0, 0x4600, s16) + "\n",
               1, PadToPage(Concat({s16, std::vector<uint8_t>(0x600 - 16, 0), s16})), nullptr});
  c.push_back({"LowercaseDigits", MakeHex(P1, p, 16, true), 1, p, nullptr});
  c.push_back({"LongRecords", MakeHex(P1, p, 255), 1, p, nullptr});
  c.push_back({"SrecCatImage", ReadText(HALVEX_FIXTURES "/srec_p1.hex"), 1, srecP1, nullptr});
  c.push_back({"SrecCatGap", ReadText(HALVEX_FIXTURES "/srec_gap.hex"), 1,
               PadToPage(Concat({std::vector<uint8_t>(256, 0xA5), std::vector<uint8_t>(0x700, 0),
                                 std::vector<uint8_t>(0x40, 0x5A)})),
               nullptr});
  c.push_back({"ObjcopyImagePartition2", ReadText(HALVEX_FIXTURES "/objcopy_p2.hex"), 2,
               PadToPage(ReadBinary(HALVEX_FIXTURES "/pattern.bin")), nullptr});
  c.push_back({"OutOfPartition", MakeHex(P2, p), 1, {}, "linked for partition 2"});
  c.push_back({"ObjcopyImageForOtherPartition", ReadText(HALVEX_FIXTURES "/objcopy_p2.hex"), 1, {},
               "linked for partition 2"});
  c.push_back({"TooLarge", MakeHex(P1, Pattern(0x4100, 1)), 1, {}, "larger than partition 1"});
  std::string bad = MakeHex(P1, p);
  bad[bad.find('\n', 20) - 1] ^= 1;  // last checksum digit of the first data record
  c.push_back({"BadChecksum", bad, 1, {}, "record checksum is wrong"});
  c.push_back({"OverlongLine", up + ":" + std::string(2000, 'A') + "\n", 1, {}, "longer than any"});
  c.push_back({"NoDataRecords", up + ":00000001FF\n", 1, {}, "no data records"});
  return c;
}

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class Files : public OptionMode, public testing::WithParamInterface<FileCase> {};

TEST_P(Files, ReachTheTargetPageByPageOrNotAtAll) {
  const FileCase& c = GetParam();
  const RunResult r = Run(c.partition, Image("f.hex", c.text));
  if (c.pages.empty()) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, kSetup + Fail("Invalid hexfile"));
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(board.Raw(), std::vector<uint8_t>{']'});  // the partition was not even selected
    return;
  }
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<Block> expected = ExpectedBlocks(c.partition, c.pages);
  const std::vector<Block> got = board.Blocks();
  ASSERT_EQ(Kinds(got), Kinds(expected));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, expected[i].bytes) << "block " << i;
  EXPECT_EQ(r.out, kSetup + ProgressLines(c.partition == 1 ? P1 : P2, c.pages.size() / 256) + "\n" +
                       "\nProgram terminated\n");
}

INSTANTIATE_TEST_SUITE_P(Table, Files, testing::ValuesIn(FileCases()),
                         [](const testing::TestParamInfo<FileCase>& i) { return i.param.name; });

TEST_F(OptionMode, MissingFileTouchesNothing) {
  const RunResult r = Run(1, "no-such.hex");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, kSetup + Fail("Invalid hexfile"));
  EXPECT_NE(r.err.find("cannot open no-such.hex"), std::string::npos) << r.err;
  EXPECT_EQ(board.Raw(), std::vector<uint8_t>{']'});
}

TEST_F(OptionMode, QuietPrintsOnlyTheFinalText) {
  const RunResult r = Run(1, Image("a.hex", MakeHex(P1, Pattern(512, 2))), {"--quiet"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "\nProgram terminated\n");
}

TEST_F(OptionMode, TerminalShowsOneProgressBarLine) {
  const std::string file = Image("a.hex", MakeHex(P1, Pattern(4 * 256, 2)));
  const RunResult r = RunProgram({HALVEX_BIN, "--port", board.path(), "--baud", "19200", "--partition", "1", file},
                                 "", dir.path(), kRunLimitMs, {}, true);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("Programming data block"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r[" + std::string(24, '#') + "]   4/4 pages   1024/1024 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Program terminated"), std::string::npos);
}

TEST_F(OptionMode, PagePauseIsHonoured) {
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult r = Run(1, Image("a.hex", MakeHex(P1, Pattern(512, 2))), {"--page-pause", "300"});
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_GE(s, 0.6);  // two pages, 300 ms each
}

// The serial port's refusals: all 243, port left closed, a reason on stderr.
TEST_F(OptionMode, PortRefusals) {
  struct {
    std::string port;
    std::string baud;
    const char* reason;
  } cases[] = {
      {"/dev/no-such-port", "19200", "cannot open /dev/no-such-port"},
      {board.path(), "12345", "12345 Bd is not a baud rate"},
      {board.path(), "0", "0 Bd is not a baud rate"},
      {board.path(), "-19200", "is not a baud rate"},
      {"/dev/" + std::string(30, 'x'), "19200", "too long"},
      {"/dev/null", "19200", "not a serial port"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunProgram({HALVEX_BIN, "--port", c.port, "--baud", c.baud, "--partition", "1", "x.hex"},
                                   "", dir.path(), kRunLimitMs);
    EXPECT_EQ(r.exitCode, 1) << c.port;
    EXPECT_EQ(r.out, "\nERROR: COM Port initialization failed - quitting\n") << c.port;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  EXPECT_TRUE(board.Raw().empty());
}

TEST_F(OptionMode, PortInUseIsRefused) {
  const int fd = open(board.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const RunResult r = Run(1, "x.hex");
  close(fd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
  EXPECT_TRUE(board.Raw().empty());
}

TEST(PortNames, TypedNamesBecomeDevicePathsThatFit) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"}, {"COM1", "/dev/ttyS0"},       {"com40", "/dev/ttyS39"},
      {"ttyACM1", "/dev/ttyACM1"},      {"COM0", "/dev/COM0"},         {"COM5x", "/dev/COM5x"},
      {"/dev/abcdefghijklmn", "/dev/abcdefghijklmn"},  // 19 characters: the most that fit
      {"/dev/abcdefghijklmno", nullptr},                 // 20
      {"abcdefghijklmno", nullptr},                      // 15, but /dev/ makes it 20
  };
  for (const auto& [name, path] : cases) {
    char out[COM_PORT_STRING_LEN];
    const bool fits = COM_DeviceName(name, out);
    EXPECT_EQ(fits, path != nullptr) << name;
    if (path != nullptr) {
      EXPECT_STREQ(out, path);
    }
  }
}

TEST(OptionLine, HelpVersionAndBadArguments) {
  TempDir dir;
  RunResult r = RunProgram({HALVEX_BIN, "--help"}, "", dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("--partition"), std::string::npos);
  EXPECT_NE(r.out.find("0xE8"), std::string::npos);
  r = RunProgram({HALVEX_BIN, "--version"}, "", dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("halvex ", 0), 0u);
  for (std::vector<std::string> bad : {std::vector<std::string>{"--baud", "19200", "--partition", "1", "a.hex"},
                                       {"--port", "COM5", "--baud", "19200", "--partition", "3", "a.hex"},
                                       {"--port", "COM5", "--baud", "19200", "--partition", "1"},
                                       {"--port", "COM5", "--baud", "fast", "--partition", "1", "a.hex"},
                                       {"--port", "COM5", "--baud", "19200", "--partition", "1", "--timeout", "0",
                                        "a.hex"}}) {
    bad.insert(bad.begin(), HALVEX_BIN);
    r = RunProgram(bad, "", dir.path(), kRunLimitMs);
    EXPECT_EQ(r.exitCode, 1) << bad[2];
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
