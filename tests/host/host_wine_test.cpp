// halvex.exe for real: the Windows build run under wine, its COM port mapped
// onto the scripted board's pseudo-terminal. Covers the Win32 serial layer
// (CreateFileA, DCB, COMMTIMEOUTS, ReadFile/WriteFile) end to end.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "bsl_protocol.h"

namespace {

constexpr uint32_t P1 = 0x10004000;
namespace fs = std::filesystem;

std::string NoCr(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

std::vector<BlockKind> Kinds(const std::vector<Block>& blocks) {
  std::vector<BlockKind> k;
  for (const Block& b : blocks) k.push_back(b.kind);
  return k;
}

const std::vector<BlockKind> kTwoPages = {BlockKind::Select, BlockKind::Header, BlockKind::Frame1, BlockKind::Frame2,
                                          BlockKind::Frame1, BlockKind::Frame2, BlockKind::Eot};

class Wine : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(HALVEX_EXE)) << "no " HALVEX_EXE ": build the windows preset to test halvex.exe";
    ASSERT_TRUE(fs::exists(HALVEX_WINE_PREFIX "/system.reg"))
        << "wine prefix " HALVEX_WINE_PREFIX " missing: the host.wine_prefix test makes it";
  }

  // Runs halvex.exe with COM<n> mapped to the board.
  RunResult RunExe(int com, std::vector<std::string> args, const std::string& input = "") {
    const std::string link = HALVEX_WINE_PREFIX "/dosdevices/com" + std::to_string(com);
    fs::remove(link);
    fs::create_symlink(board.path(), link);
    std::vector<std::string> argv = {HALVEX_WINE, HALVEX_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv, input, dir.path(), 90000,
                             {"WINEPREFIX=" HALVEX_WINE_PREFIX, "WINEDEBUG=-all", "WINEARCH=win64", "DISPLAY="});
    fs::remove(link);
    r.out = NoCr(r.out);
    return r;
  }

  ScriptedBoard board;
  TempDir dir;
};

TEST_F(Wine, OptionModeHandshakeAndDownload) {
  const std::vector<uint8_t> data = Pattern(512, 5);
  dir.Write("img.hex", MakeHex(P1, data));
  const RunResult r = RunExe(5, {"--port", "COM5", "--baud", "19200", "--partition", "1", "img.hex"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "\nSetup communication with XMC1x00 board... done\n"
            "\nProgramming data block to address 0x10004000... done"
            "\nProgramming data block to address 0x10004100... done\n"
            "\nProgram terminated\n");
  EXPECT_EQ(board.BaudSeen(), 19200u);
  const std::vector<Block> got = board.Blocks();
  ASSERT_EQ(Kinds(got), kTwoPages);
  std::vector<uint8_t> f1(BSL_FRAME_LEN);
  bsl_build_frame1(f1.data(), data.data() + 256, BSL_DATA_TAG);
  EXPECT_EQ(got[4].bytes, f1);
}

TEST_F(Wine, DialogueHandshakeAndOnePage) {
  dir.Write("XMC1300/img.hex", MakeHex(P1, Pattern(256, 5)));
  const RunResult r = RunExe(6, {}, "1\n1\nCOM6\n19200\n1\nimg.hex\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nSetup communication with XMC1x00 board... done\n"), std::string::npos) << r.out;
  const std::string tail = "\nProgramming data block to address 0x10004000... done\n\nProgram terminated\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(board.Blocks().size(), 5u);
}

TEST_F(Wine, SilentBoardEndsWithinTheTimeout) {
  board.SetHandshakeReply(kSilent);
  const RunResult r = RunExe(7, {"--port", "COM7", "--baud", "19200", "--partition", "1", "--timeout", "0.5", "x.hex"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("ERROR: ASC BSL initialization failed"), std::string::npos) << r.out;
}

TEST_F(Wine, PortRefusals) {
  struct {
    std::string port;
    const char* reason;
  } cases[] = {{"COM7777777777777", "too long"}, {"COM42", "cannot open COM42"}};
  for (const auto& c : cases) {
    const RunResult r = RunExe(8, {"--port", c.port, "--baud", "19200", "--partition", "1", "x.hex"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "\nERROR: COM Port initialization failed - quitting\n");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
