// halvex.exe for real: the Windows build run under wine, its COM port mapped
// onto the scripted board's pseudo-terminal. Covers the Win32 serial layer
// (CreateFileA, DCB, COMMTIMEOUTS, ReadFile/WriteFile) end to end.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "bsl_protocol.h"

namespace {

// The tests' expected output holds this same address as text: the first page prints as 0x10004000
// and the second, 256 bytes on, as 0x10004100.
constexpr uint32_t P1 = 0x10004000;
namespace fs = std::filesystem;

// Drops every '\r', so expected text can be written with plain '\n'. RunExe applies it to stdout
// only; stderr keeps its line ends.
std::string NoCr(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

// Reduces recorded blocks to their order, so a test can check the sequence without the payloads.
std::vector<BlockKind> Kinds(const std::vector<Block>& blocks) {
  std::vector<BlockKind> k;
  for (const Block& b : blocks) k.push_back(b.kind);
  return k;
}

// One select and one header, then two frames for each 256-byte page, then the closing block: 1 + 1
// + 2 * 2 + 1 = 7. A one-page download gives 5 by the same count.
const std::vector<BlockKind> kTwoPages = {BlockKind::Select, BlockKind::Header, BlockKind::Frame1, BlockKind::Frame2,
                                          BlockKind::Frame1, BlockKind::Frame2, BlockKind::Eot};

class Wine : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so a missing build or prefix shows as
  // its own message and not as an odd exit code.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(HALVEX_EXE)) << "no " HALVEX_EXE ": build the windows preset to test halvex.exe";
    ASSERT_TRUE(fs::exists(HALVEX_WINE_PREFIX "/system.reg"))
        << "wine prefix " HALVEX_WINE_PREFIX " missing: the host.wine_prefix test makes it";
  }

  // Runs halvex.exe with COM<n> mapped to the board->
  RunResult RunExe(int com, std::vector<std::string> args, const std::string& input = "") {
    const std::string link = HALVEX_WINE_PREFIX "/dosdevices/com" + std::to_string(com);
    // create_symlink throws if the name exists, so a link left by a run that was cut short has to
    // go first.
    fs::remove(link);
    fs::create_symlink(board->path(), link);
    std::vector<std::string> argv = {HALVEX_WINE, HALVEX_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    // The 90 s limit lies well above the --timeout values passed in, so halvex.exe ends by its own
    // bound first. WINEDEBUG=-all keeps wine's own messages out of the captured stderr.
    RunResult r = RunProgram(argv, input, dir.path(), 90000,
                             {"WINEPREFIX=" HALVEX_WINE_PREFIX, "WINEDEBUG=-all", "WINEARCH=win64", "DISPLAY="});
    fs::remove(link);
    r.out = NoCr(r.out);
    return r;
  }

  // Held by pointer so that a test can put another flasher in place before it calls RunExe, which
  // reads the path at that moment.
  std::unique_ptr<ScriptedBoard> board = std::make_unique<ScriptedBoard>();
  TempDir dir;
};

TEST_F(Wine, OptionModeHandshakeAndDownload) {
  const std::vector<uint8_t> data = AppImage(P1, 512, 5);
  dir.Write("img.hex", MakeHex(P1, data));
  // --no-wait: the scripted board plays the flasher up to the commit (pty_board.py asks after it).
  const RunResult r = RunExe(5, {"--port", "COM5", "--baud", "19200", "--partition", "1", "--no-wait", "img.hex"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string head =
      "\nSetup communication with XMC1x00 board... done\n"
      "\nProgramming data block to address 0x10004000... done"
      "\nProgramming data block to address 0x10004100... done\n"
      "\nProgram terminated\npartition 1 written: 2 pages, 512 bytes, ";
  // Only the head is compared; what follows "512 bytes, " is left open.
  EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_EQ(board->Recorded(), 1);
  EXPECT_EQ(board->BaudSeen(), 19200u);
  const std::vector<Block> got = board->Blocks();
  ASSERT_EQ(Kinds(got), kTwoPages);
  std::vector<uint8_t> f1(BSL_FRAME_LEN);
  // Block 4 is the first frame of the second page (0 select, 1 header, 2 and 3 the first page), so
  // its data starts at offset 256. The ASSERT on the kinds above guards the index.
  bsl_build_frame1(f1.data(), data.data() + 256, BSL_DATA_TAG);
  EXPECT_EQ(got[4].bytes, f1);
}

TEST_F(Wine, DialogueHandshakeAndOnePage) {
  // The file lies in the XMC1300 folder that TempDir makes, while the dialogue is answered with
  // the bare name.
  dir.Write("XMC1300/img.hex", MakeHex(P1, AppImage(P1, 256, 5)));
  const RunResult r = RunExe(6, {}, "1\n1\nCOM6\n19200\n1\nimg.hex\n");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nSetup communication with XMC1x00 board... done\n"), std::string::npos) << r.out;
  const std::string tail = "\nProgramming data block to address 0x10004000... done\n\nProgram terminated\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  EXPECT_EQ(board->Blocks().size(), 5u);
}

TEST_F(Wine, SilentBoardEndsWithinTheTimeout) {
  board->SetHandshakeReply(kSilent);
  dir.Write("img.hex", MakeHex(P1, AppImage(P1, 256, 5)));
  const RunResult r = RunExe(7, {"--port", "COM7", "--baud", "19200", "--timeout", "5.5", "img.hex"});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_NE(r.out.find("ERROR: ASC BSL initialization failed"), std::string::npos) << r.out;
}

// Bytes an earlier run left in the driver (']' among them) are discarded
// (PurgeComm), never taken for the answer of a board that is silent.
TEST_F(Wine, BytesLeftOnTheLineBeforeTheRunAreNotTakenForTheEcho) {
  board->SetHandshakeReply(kSilent);
  // Written before halvex.exe starts; the board holds its own end of the terminal open, so the
  // bytes wait there for the host.
  board->InjectToHost({']', ']', 0x55});
  dir.Write("img.hex", MakeHex(P1, AppImage(P1, 256, 5)));
  const RunResult r = RunExe(9, {"--port", "COM9", "--baud", "19200", "--timeout", "5.5", "img.hex"});
  EXPECT_EQ(r.exitCode, 5) << r.out << r.err;
  EXPECT_EQ(board->Raw(), (std::vector<uint8_t>{']', ']'}));  // no select went out
}

// A refusal through the Win32 port: the target is handed back as on Linux.
TEST_F(Wine, RefusalHandsTheNewFlasherBack) {
  board = std::make_unique<ScriptedBoard>(Flasher::New);
  // The refused select leaves the board in HeaderWait, where the closing block is answered 0x55
  // and counted as a restart. Recorded stays 0, as only a closing block in the data phase sets it.
  board->SetReplies(BlockKind::Select, {0xFB});
  dir.Write("img.hex", MakeHex(P1, AppImage(P1, 256, 5)));
  const RunResult r = RunExe(10, {"--port", "COM10", "--baud", "19200", "--no-wait", "img.hex"});
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  // The opening ']' is consumed by the gateway step and shows only in Raw, so the Start listed
  // here is the one sent after the refusal.
  EXPECT_EQ(Kinds(board->Blocks()), (std::vector<BlockKind>{BlockKind::Select, BlockKind::Start, BlockKind::Eot}));
  EXPECT_EQ(board->Restarts(), 1);
  EXPECT_EQ(board->Recorded(), 0);
}

// A port that goes away is reported at once, not after the read bound.
TEST_F(Wine, PortThatGoesAwayIsReportedAtOnce) {
  // Keeps the host waiting for the select's answer, so the hang-up falls in the middle of a read.
  board->SetReplyDelay(BlockKind::Select, 60000);
  dir.Write("img.hex", MakeHex(P1, AppImage(P1, 256, 5)));
  const std::string link = HALVEX_WINE_PREFIX "/dosdevices/com13";
  fs::remove(link);
  fs::create_symlink(board->path(), link);
  bool hung = false;
  const auto t0 = std::chrono::steady_clock::now();
  RunResult r = RunProgram({HALVEX_WINE, HALVEX_EXE, "--port", "COM13", "--baud", "19200", "--timeout", "60", "img.hex"},
                           "", dir.path(), 90000,
                           {"WINEPREFIX=" HALVEX_WINE_PREFIX, "WINEDEBUG=-all", "WINEARCH=win64", "DISPLAY="}, false,
                           [&](int) {
                             // One block means the select has arrived and the host is waiting. The
                             // flag keeps HangUp from running twice, and the check on it below
                             // proves that the line was really cut.
                             if (!hung && board->Blocks().size() == 1) {
                               board->HangUp();
                               hung = true;
                             }
                           });
  fs::remove(link);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(hung);
  EXPECT_EQ(r.exitCode, 4) << NoCr(r.out) << r.err;
  EXPECT_NE(r.err.find("the serial port went away"), std::string::npos) << r.err;
  EXPECT_LT(s, 30.0);  // not after the 60 s bound
}

TEST_F(Wine, ListPortsNamesComPorts) {
  const RunResult r = RunExe(12, {"--list-ports"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  // rfind with position 0 tests for a prefix. Both outcomes are accepted, since the result depends
  // on the machine.
  EXPECT_TRUE(r.out.rfind("COM", 0) == 0 || r.out == "no serial ports found\n") << r.out;
}

TEST_F(Wine, PortRefusals) {
  dir.Write("img.hex", MakeHex(P1, AppImage(P1, 256, 5)));
  struct {
    std::string port;
    const char* reason;
  } cases[] = {{"COM7777777777777777777", "cannot open COM7777777777777777777"}, {"COM42", "cannot open COM42"}};
  for (const auto& c : cases) {
    // RunExe maps COM8 here, which is neither of the ports asked for, so the open itself has to
    // fail.
    const RunResult r = RunExe(8, {"--port", c.port, "--baud", "19200", "--partition", "1", "img.hex"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, "\nERROR: COM Port initialization failed - quitting\n");
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
}

}  // namespace
