// The real halvex binary in its dialogue, answers piped to stdin, against a
// scripted board on a pseudo-terminal: every text in order, the exit code,
// and what reached the wire. Images are one page: the dialogue pauses a
// second per page.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <string>
#include <vector>

#include "board.h"
#include "bsl_protocol.h"

namespace {

// Start of partition 1, which the test images are linked for unless a test picks partition 2.
// kPage and the partition question spell the same address as text, so a change here must be made
// there too.
constexpr uint32_t P1 = 0x10004000;
constexpr int kRunLimitMs = 30000;

// Five lines of 68 characters and one empty line. The name line adds up as 8 for "= Halvex", 59
// spaces and the closing "=", which is 68; a different name needs a different number of spaces.
std::string Banner() {
  const std::string edge(68, '=');
  const std::string blank = "=" + std::string(66, ' ') + "=";
  const std::string name = "= Halvex" + std::string(59, ' ') + "=";
  return edge + "\n" + blank + "\n" + name + "\n" + blank + "\n" + edge + "\n" + "\n";
}

// The transcripts join these texts directly: the answers are piped in, so no terminal echoes them
// into stdout between two questions.
const std::string kPartitionQ =
    "\nPlease Enter Flash Address to be programmed (Enter number)\n1 = 0x10004000-0x10008000\n"
    "2 = 0x10008000-0x1000C000\n";
const std::string kInterfaceQ = "\nPlease Enter the INTERFACE to use (1 = ASC): ";
const std::string kPortQ = "\nPlease Enter the COM Port to use (e.g:  COM40): ";
const std::string kBaudQ = "\nPlease Enter the BAUDRATE to use (e.g: 19200): ";
// Has no line end because the outcome follows on the same line: "done\n" after a good handshake,
// or an error text that brings its own leading newline.
const std::string kSetup = "\nSetup communication with XMC1x00 board... ";
const std::string kDownloadQ = "\nDo you want to download a HEX file?\n1 = YES \n2 = NO\n";
const std::string kFileQ = "\nEnter the hexfile name of the user code to be downloaded: ";
// Ends with the partition question, since the retry asks it again. It must stay below kPartitionQ:
// globals of one source file are initialized in the order they are defined, and this one copies
// the other's text.
const std::string kRetry =
    "\nError message: the selected flash partition is currently used, please choose another partition. " +
    kPartitionQ;
const std::string kUnknownDevice = "\nERROR: Unknown device - quitting\n";
const std::string kInvalidHex = "\nERROR: Hexfile download failed. Reason: Invalid hexfile -quitting\n";
const std::string kTerminated = "\nProgram terminated\n";
// Carries no line end, so the expected transcripts add "\n" themselves. A run on partition 2 swaps
// the address in it with Replace.
const std::string kPage = "\nProgramming data block to address 0x10004000... done";

// Stdout of a run in which every answer up to the download question was accepted at the first try
// and the handshake succeeded. Whatever the file name leads to is appended by the caller.
std::string ToTheFileQuestion() { return Banner() + kPartitionQ + kInterfaceQ + kPortQ + kBaudQ + kSetup + "done\n" + kDownloadQ + kFileQ; }

// Searches from the start again after each replacement, until `from` is gone. So `to` must not
// contain `from`, and `from` must not be empty, or the loop would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
  return s;
}

// Reduces the recorded blocks to their kinds, so that a test can compare the order of a whole run
// in one step and look at the bytes only where they matter.
std::vector<BlockKind> Kinds(const std::vector<Block>& blocks) {
  std::vector<BlockKind> k;
  for (const Block& b : blocks) k.push_back(b.kind);
  return k;
}

// One row of the table behind the Transcript test. The rows are filled by position, so a field
// that is added or moved changes the meaning of every row below.
struct DialogueCase {
  const char* name;
  std::string input;  // "{port}" stands for the board's pty
  int handshakeReply;
  std::vector<int> selectReplies;
  std::string expected;  // whole stdout
  int exitCode;
  // Block kinds the board recorded, in order. The start byte of the opening handshake is not among
  // them: a run that ends at the download question expects an empty list.
  std::vector<BlockKind> sent;
  const char* errText;  // expected on stderr, or nullptr
};

// GoogleTest finds this through the argument's namespace and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const DialogueCase& c, std::ostream* os) { *os << c.name; }

std::vector<DialogueCase> Cases() {
  const std::string head = Banner() + kPartitionQ;
  const std::string toPort = head + kInterfaceQ + kPortQ + kBaudQ;
  // The port is opened only after the baud rate was answered too. A bad path and a refused rate
  // therefore give the same stdout, and only the stderr text tells them apart.
  const std::string comFailed = toPort + "\nERROR: COM Port initialization failed - quitting\n";
  const std::string noDownload = toPort + kSetup + "done\n" + kDownloadQ + "\nERROR: no code downloaded - quitting\n";
  const std::vector<BlockKind> none, select = {BlockKind::Select};
  // Answers for partition 1, interface 1, the port, the baud rate and "yes" to the download. The
  // next line appended is read as the file name.
  const std::string upToFile = "1\n1\n{port}\n19200\n1\n";
  std::vector<DialogueCase> c;
  // Each input holds a single bad answer and then ends, so the question appears once and is not
  // repeated. The last one is too large for 32 bits.
  for (const char* answer : {"0", "3", "-1", "abc", "99999999999"})
    c.push_back({"", std::string(answer) + "\n", ']', {}, head + kUnknownDevice, 1, none, nullptr});
  // Names are assigned by index, so these five must keep the order of the answers above and no row
  // may be added before them. They become test names, which have to be unique.
  c[0].name = "PartitionZero";
  c[1].name = "PartitionThree";
  c[2].name = "PartitionMinusOne";
  c[3].name = "PartitionNotANumber";
  c[4].name = "PartitionOutOfRange";
  c.push_back({"NoInputAtAll", "", ']', {}, head + kUnknownDevice, 1, none, nullptr});
  c.push_back({"InterfaceTwo", "1\n2\n", ']', {}, head + kInterfaceQ + "\nERROR: Unknown interface - quitting\n", 1,
               none, nullptr});
  c.push_back({"PortMissing", "1\n1\n/dev/no-such-port\n19200\n", ']', {}, comFailed, 1, none, "cannot open"});
  c.push_back({"PortNameTooLong", "1\n1\n/dev/" + std::string(5000, 'x') + "\n19200\n", ']', {}, comFailed, 1, none,
               "too long"});
  // The name has 300 characters, more than the 255 Linux allows for one path component, so the
  // open cannot succeed. The error must come from that attempt and show the path, not from a
  // length check as in the row before.
  c.push_back({"LongPortPathIsOpenedAsGiven", "1\n1\n/dev/" + std::string(300, 'x') + "\n19200\n", ']', {}, comFailed,
               1, none, "cannot open /dev/xxxxxxxxxx"});
  c.push_back({"BaudRefused", "1\n1\n{port}\n12345\n", ']', {}, comFailed, 1, none, "not a baud rate"});
  // The setup line gets no "done" here; the error follows it directly. The byte that came instead
  // of ']' is named on stderr.
  c.push_back({"HandshakeWrongByte", "1\n1\n{port}\n19200\n", 0xFE, {},
               toPort + kSetup + "\nERROR: ASC BSL initialization failed - quitting\n", 1, none, "answered 0xFE"});
  c.push_back({"NoDownloadWanted", "1\n1\n{port}\n19200\n2\n", ']', {}, noDownload, 1, none, nullptr});
  // Only the first word of a line counts. If the rest of "1 2 3" were kept, 2 would be taken as
  // the interface and the run would end there; instead it reaches the download question and reads
  // 2 as "no".
  c.push_back({"WordsAfterAnswersAreDiscarded", "1 2 3\n1 7\n{port} COM9\n19200 1\n2 1\nimg.hex\n", ']', {},
               noDownload, 1, none, nullptr});
  c.push_back({"EmptyLinesBeforeAnAnswerAreSkipped", "\n\n1\n\n1\n{port}\n19200\n2\n", ']', {}, noDownload, 1,
               none, nullptr});
  // The handshake is already done at this point, yet no select is sent: the file is looked at
  // before any block goes out.
  c.push_back({"MissingFileTouchesNothing", upToFile + "none.hex\n", ']', {}, ToTheFileQuestion() + kInvalidHex, 1,
               none, "cannot open XMC1300/none.hex"});
  c.push_back({"FileNameTooLong", upToFile + std::string(5000, 'f') + "\n", ']', {}, ToTheFileQuestion() + kInvalidHex,
               1, none, "too long"});
  // This reply to the select ends the run with exit code 0 although no header or data frame was
  // sent, so a script cannot take 0 alone as proof that pages were written.
  c.push_back({"ProtectionReplyEndsAsSuccess", upToFile + "img.hex\n", ']', {0xF8}, ToTheFileQuestion() + kTerminated,
               0, select, nullptr});
  c.push_back({"EraseErrorEndsTheRun", upToFile + "img.hex\n", ']', {0xFB},
               ToTheFileQuestion() + "\nERROR: Hexfile download failed. Reason: Erase error -quitting\n", 1, select,
               nullptr});
  c.push_back({"RetryWithUndefinedPartitionEnds", upToFile + "img.hex\n5\n", ']', {0xE8},
               ToTheFileQuestion() + kRetry + kUnknownDevice, 1, select, nullptr});
  // End of input at the retry question ends the run; it does not fall back to the partition chosen
  // before, as a word that is not a number does.
  c.push_back({"RetryAtEndOfInputEnds", upToFile + "img.hex\n", ']', {0xE8},
               ToTheFileQuestion() + kRetry + kUnknownDevice, 1, select, nullptr});
  // The image is linked for partition 1; written to partition 2 it could not
  // run, so the file question comes again, and the same file is still refused.
  c.push_back({"RetryWithOtherPartitionRefusesImageLinkedForFirst", upToFile + "img.hex\n2\nimg.hex\n", ']',
               {0xE8}, ToTheFileQuestion() + kRetry + kFileQ + kInvalidHex, 1, select, "linked for partition 1"});
  // A bad answer is asked again while more input follows, three times in all.
  c.push_back({"BadPartitionAskedAgain", "0\n1\n2\n", ']', {},
               head + kPartitionQ + kInterfaceQ + "\nERROR: Unknown interface - quitting\n", 1, none,
               "asking again (try 2 of 3)"});
  // Three refused answers are the limit. The valid 1 on the fourth line is never used, and the
  // question stands in the output three times: once in `head` and twice after it.
  c.push_back({"BadPartitionThreeTimesEnds", "0\n9\nx\n1\n", ']', {}, head + kPartitionQ + kPartitionQ + kUnknownDevice,
               1, none, "only 1 and 2 are partitions"});
  c.push_back({"BadInterfaceAskedAgain", "1\n2\n1\n{port}\n19200\n2\n", ']', {},
               head + kInterfaceQ + kInterfaceQ + kPortQ + kBaudQ + kSetup + "done\n" + kDownloadQ +
                   "\nERROR: no code downloaded - quitting\n",
               1, none, "1 (ASC) is the only interface"});
  // After a failed open both the port and the baud rate are asked again, so the second try needs
  // two lines of input. Partition and interface are kept.
  c.push_back({"MissingPortAskedAgain", "1\n1\n/dev/no-such-port\n19200\n{port}\n19200\n2\n", ']', {},
               toPort + kPortQ + kBaudQ + kSetup + "done\n" + kDownloadQ + "\nERROR: no code downloaded - quitting\n", 1,
               none, "cannot open /dev/no-such-port"});
  // Only the file name is asked again. The single select in the expected list shows that the
  // missing file caused no traffic.
  c.push_back({"MissingFileAskedAgain", upToFile + "none.hex\nimg.hex\n", ']', {0xF8},
               ToTheFileQuestion() + kFileQ + kTerminated, 0, select, "cannot open XMC1300/none.hex"});
  // 7 is asked again because another line follows, and with the plain partition question, without
  // the message about the partition in use. 5 is the last line, so it ends the run.
  c.push_back({"RetryWithBadPartitionAskedAgain", upToFile + "img.hex\n7\n5\n", ']', {0xE8},
               ToTheFileQuestion() + kRetry + kPartitionQ + kUnknownDevice, 1, select, "asking again"});
  return c;
}

class Dialogue : public testing::TestWithParam<DialogueCase> {};

// Runs the real program once per table row against a fresh board and directory, then compares all
// of stdout, the exit code and the block order. Stderr is only searched for fragments.
TEST_P(Dialogue, Transcript) {
  const DialogueCase& c = GetParam();
  ScriptedBoard board;
  board.SetHandshakeReply(c.handshakeReply);
  board.SetReplies(BlockKind::Select, c.selectReplies);
  TempDir dir;
  dir.Write("XMC1300/img.hex", MakeHex(P1, AppImage(P1, 256, 3)));
  // The placeholder can be filled only now, because the path of the pseudo-terminal is not known
  // before the board exists.
  const RunResult r = RunProgram({HALVEX_BIN}, Replace(c.input, "{port}", board.path()), dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
  EXPECT_EQ(r.out, c.expected);
  EXPECT_EQ(Kinds(board.Blocks()), c.sent);
  if (c.errText != nullptr) {
    EXPECT_NE(r.err.find(c.errText), std::string::npos) << r.err;
  }
  // Every failure, before the port opened or after, says where the boards
  // are and what to do.
  if (c.exitCode != 0) {
    // The added newline lets the searches below match a "state: " or "next: " on the very first
    // line, while still demanding that it begins a line.
    const std::string err = "\n" + r.err;
    EXPECT_NE(err.find("\nstate: "), std::string::npos) << r.err;
    EXPECT_NE(err.find("\nnext: "), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Dialogue, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<DialogueCase>& i) { return i.param.name; });

TEST(DialogueDownload, WholeRunOfOnePage) {
  ScriptedBoard board;
  TempDir dir;
  const std::vector<uint8_t> page = AppImage(P1, 256, 3);
  dir.Write("XMC1300/img.hex", MakeHex(P1, page));
  const RunResult r = RunProgram({HALVEX_BIN}, "1\n1\n" + board.path() + "\n19200\n1\nimg.hex\n", dir.path(),
                                 kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, ToTheFileQuestion() + kPage + "\n" + kTerminated);
  const std::vector<Block> got = board.Blocks();
  // ASSERT rather than EXPECT, because the lines below index into `got` and rely on the two frames
  // being at positions 2 and 3.
  ASSERT_EQ(Kinds(got), (std::vector<BlockKind>{BlockKind::Select, BlockKind::Header, BlockKind::Frame1,
                                                BlockKind::Frame2, BlockKind::Eot}));
  std::vector<uint8_t> f1(BSL_FRAME_LEN), f2(BSL_FRAME_LEN);
  bsl_build_frame1(f1.data(), page.data(), BSL_DATA_TAG);
  bsl_build_frame2(f2.data(), page.data());
  EXPECT_EQ(got[2].bytes, f1);
  EXPECT_EQ(got[3].bytes, f2);
  EXPECT_EQ(board.BaudSeen(), 19200u);
  // The summary option mode prints, on stderr so the classic output stays.
  // The scripted board's landed flasher does not check: "written", not "updated".
  EXPECT_NE(r.err.find("partition 1 written: 1 pages, 256 bytes, "), std::string::npos) << r.err;
  // Every banner line is 68 characters.
  for (size_t i = 0, start = 0; i < 5; ++i) {
    const size_t end = r.out.find('\n', start);
    EXPECT_EQ(end - start, 68u) << "banner line " << i + 1;
    start = end + 1;
  }
}

// A port path longer than any fixed buffer (a by-id link, a deep checkout),
// and a file given by its own path when it is not under XMC1300/.
TEST(DialogueDownload, LongPortPathAndAFileOutsideXmc1300) {
  ScriptedBoard board;
  TempDir dir;
  const std::string deep = dir.path() + "/" + std::string(120, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  const std::string link = deep + "/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  // The long path is only a link to the board's terminal, so the run succeeds only if the path was
  // passed on uncut.
  ASSERT_EQ(symlink(board.path().c_str(), link.c_str()), 0);
  const std::string file = dir.Write("given.hex", MakeHex(P1, AppImage(P1, 256, 3)));
  const RunResult r = RunProgram({HALVEX_BIN}, "1\n1\n" + link + "\n19200\n1\n" + file + "\n", dir.path(),
                                 kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, ToTheFileQuestion() + kPage + "\n" + kTerminated);
  EXPECT_EQ(board.Recorded(), 1);
  EXPECT_NE(r.err.find("port: " + link), std::string::npos) << r.err;
}

// The classic place wins over the same name as given.
TEST(DialogueDownload, FileUnderXmc1300FirstThenAsGiven) {
  ScriptedBoard board;
  TempDir dir;
  dir.Write("XMC1300/img.hex", MakeHex(P1, AppImage(P1, 256, 3)));
  // Not valid HEX on purpose: exit code 0 below is possible only if the file under XMC1300/ was
  // taken.
  dir.Write("img.hex", "not a hex file\n");
  RunResult r = RunProgram({HALVEX_BIN}, "1\n1\n" + board.path() + "\n19200\n1\nimg.hex\n", dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  dir.Write("rel.hex", MakeHex(P1, AppImage(P1, 256, 4)));
  // A new board, so that the count checked below comes from the second run alone.
  ScriptedBoard second;
  r = RunProgram({HALVEX_BIN}, "1\n1\n" + second.path() + "\n19200\n1\nrel.hex\n", dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(second.Recorded(), 1);
}

TEST(DialogueDownload, PartitionInUseThenRetryOnTheSameOpenPort) {
  ScriptedBoard board;
  board.SetReplies(BlockKind::Select, {0xE8});
  TempDir dir;
  dir.Write("XMC1300/img.hex", MakeHex(P1, AppImage(P1, 256, 3)));
  // A word that is not a number keeps the previous choice (partition 1).
  const RunResult r = RunProgram({HALVEX_BIN}, "1\n1\n" + board.path() + "\n19200\n1\nimg.hex\nagain\n",
                                 dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, ToTheFileQuestion() + kRetry + kPage + "\n" + kTerminated);
  const std::vector<Block> got = board.Blocks();
  ASSERT_EQ(Kinds(got), (std::vector<BlockKind>{BlockKind::Select, BlockKind::Select, BlockKind::Header,
                                                BlockKind::Frame1, BlockKind::Frame2, BlockKind::Eot}));
  EXPECT_EQ(got[0].bytes, got[1].bytes);
  const std::vector<uint8_t> raw = board.Raw();
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw[0], ']');
  // One start byte, two selects, one header, two frames of 136 bytes and the end block: 337 bytes.
  // A second handshake would add at least one more.
  EXPECT_EQ(raw.size(), 1 + 16 + 16 + 16 + 272 + 16u);  // no second handshake
}

// The first image is linked for partition 1, so choosing partition 2 at the retry brings the file
// question back before another select is sent.
TEST(DialogueDownload, RetryWithTheOtherPartitionTakesAFileLinkedForIt) {
  ScriptedBoard board;
  board.SetReplies(BlockKind::Select, {0xE8});
  TempDir dir;
  dir.Write("XMC1300/img.hex", MakeHex(P1, AppImage(P1, 256, 3)));
  dir.Write("XMC1300/img2.hex", MakeHex(BSL_PARTITION2_START, AppImage(BSL_PARTITION2_START, 256, 5)));
  const RunResult r = RunProgram({HALVEX_BIN}, "1\n1\n" + board.path() + "\n19200\n1\nimg.hex\n2\nimg2.hex\n",
                                 dir.path(), kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, ToTheFileQuestion() + kRetry + kFileQ +
                       Replace(kPage, "0x10004000", "0x10008000") + "\n" + kTerminated);
  const std::vector<Block> got = board.Blocks();
  ASSERT_EQ(Kinds(got), (std::vector<BlockKind>{BlockKind::Select, BlockKind::Select, BlockKind::Header,
                                                BlockKind::Frame1, BlockKind::Frame2, BlockKind::Eot}));
  EXPECT_EQ(got[1].bytes[2], 2u);  // the second select names partition 2
}

// The classic one-second pause after every page stays in the dialogue.
TEST(DialogueDownload, PausesASecondPerPage) {
  ScriptedBoard board;
  TempDir dir;
  dir.Write("XMC1300/img.hex", MakeHex(P1, AppImage(P1, 2 * 256, 3)));
  const auto t0 = std::chrono::steady_clock::now();
  const RunResult r = RunProgram({HALVEX_BIN}, "1\n1\n" + board.path() + "\n19200\n1\nimg.hex\n", dir.path(),
                                 kRunLimitMs);
  // Includes the start of the program and the line time, so it serves as a lower bound only; a
  // slow machine cannot make the test fail.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(s, 2.0);  // two pages, 1000 ms each
}

// The flasher idled out while the user answered (the application runs again
// and answers the select with 0xFF for every byte): the dialogue finds the
// target again and sends the same select.
TEST(DialogueDownload, SelectAnsweredByTheApplicationRepeatsTheHandshake) {
  ScriptedBoard board(Flasher::New);
  board.SetRestartAfterStart();
  TempDir dir;
  dir.Write("XMC1300/img.hex", MakeHex(P1, AppImage(P1, 256, 3)));
  const RunResult r = RunProgram({HALVEX_BIN}, "1\n1\n" + board.path() + "\n19200\n1\nimg.hex\n", dir.path(),
                                 kRunLimitMs);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nThe target restarted its application; setup communication again... done\n"),
            std::string::npos)
      << r.out;
  const std::vector<Block> got = board.Blocks();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].kind, BlockKind::Other);  // the select, taken by the application
  EXPECT_EQ(got[0].state, TargetState::App);
  EXPECT_EQ(board.Recorded(), 1);
  std::vector<BlockKind> tail;
  // Compares only the last five blocks, leaving open how many the repeated handshake adds before
  // them. With fewer than five the unsigned subtraction wraps to a huge index, the loop does not
  // run, and the empty tail fails the comparison.
  for (size_t i = got.size() - 5; i < got.size(); ++i) tail.push_back(got[i].kind);
  EXPECT_EQ(tail, (std::vector<BlockKind>{BlockKind::Select, BlockKind::Header, BlockKind::Frame1,
                                          BlockKind::Frame2, BlockKind::Eot}));
}

// A file refused when it is named never selects a partition; the target,
// waiting in its flasher since the handshake, is handed back.
TEST(DialogueDownload, RefusedFileHandsTheTargetBack) {
  ScriptedBoard board(Flasher::New);
  TempDir dir;
  dir.Write("XMC1300/img.hex", MakeHex(BSL_PARTITION2_START, AppImage(BSL_PARTITION2_START, 256, 3)));
  const RunResult r = RunProgram({HALVEX_BIN}, "1\n1\n" + board.path() + "\n19200\n1\nimg.hex\n", dir.path(),
                                 kRunLimitMs);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, ToTheFileQuestion() + kInvalidHex);
  EXPECT_NE(r.err.find("linked for partition 2"), std::string::npos) << r.err;
  // The start byte belongs to the hand-back, not to the opening handshake: the end block follows
  // it once ']' has come back. No select may appear.
  EXPECT_EQ(Kinds(board.Blocks()), (std::vector<BlockKind>{BlockKind::Start, BlockKind::Eot}));
  EXPECT_EQ(board.Restarts(), 1);
  EXPECT_NE(r.err.find("state: application running"), std::string::npos) << r.err;
}

// Ctrl-C while the select is answered: the dialogue stops, hands the target
// back and ends with 130, as option mode does.
TEST(DialogueDownload, CtrlCAtTheSelectHandsTheTargetBack) {
  ScriptedBoard board(Flasher::New);
  // Holds the reply back long enough for the signal to arrive while the program is still waiting
  // for it.
  board.SetReplyDelay(BlockKind::Select, 1500);
  TempDir dir;
  dir.Write("XMC1300/img.hex", MakeHex(P1, AppImage(P1, 256, 3)));
  bool sent = false;
  const RunResult r = RunProgram({HALVEX_BIN}, "1\n1\n" + board.path() + "\n19200\n1\nimg.hex\n", dir.path(),
                                 kRunLimitMs, {}, false, [&](int pid) {
                                   // One recorded block means the select has arrived and its reply
                                   // is still due. `sent` keeps later calls from sending a second
                                   // signal.
                                   if (!sent && board.Blocks().size() == 1) {
                                     kill(pid, SIGINT);
                                     sent = true;
                                   }
                                 });
  // 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(r.exitCode, 130) << r.out << r.err;
  EXPECT_EQ(Kinds(board.Blocks()), (std::vector<BlockKind>{BlockKind::Select, BlockKind::Start, BlockKind::Eot}));
  EXPECT_EQ(board.Restarts(), 1);
  EXPECT_EQ(board.Recorded(), 0);
  EXPECT_NE(r.err.find("interrupted: no page was written"), std::string::npos) << r.err;
}

// On a terminal every way out waits for one key; piped input never waits.
TEST(DialogueKeyWait, WaitsForOneKeyOnATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The slave side cannot be opened until both grantpt and unlockpt have succeeded.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slavePath = ptsname(master);
  TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    // Leaves the test's session first, so that the slave opened next can become the child's own
    // controlling terminal.
    setsid();
    const int slave = open(slavePath.c_str(), O_RDWR);
    const int devnull = open("/dev/null", O_WRONLY);
    // _exit skips the exit handlers and the buffered output the child inherited from the test
    // process. 126 and 127 differ from the 1 expected below, so a failed setup is not mistaken for
    // the dialogue's own end.
    if (slave < 0 || devnull < 0 || chdir(dir.path().c_str()) != 0) _exit(126);
    // Only stdin is the terminal. The program's texts go to /dev/null, so nobody has to read them
    // from the master.
    dup2(slave, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(HALVEX_BIN, HALVEX_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  // Three bad answers: the dialogue asks again twice, then ends.
  ASSERT_EQ(write(master, "0\n0\n0\n", 6), 6);
  int status = 0;
  // Polls every 10 ms, so 700 ms are 70 tries. Success also reaps the child, after which neither
  // this nor a kill may be used on the pid again.
  auto waitExit = [&](int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      if (waitpid(pid, &status, WNOHANG) == pid) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const bool endedWithoutKey = waitExit(700);
  EXPECT_FALSE(endedWithoutKey) << "did not wait for a key";
  if (!endedWithoutKey) {
    // Sent without a newline: a terminal in its usual line mode would hold the key back, so the
    // run ends only if the program reads single keys.
    ASSERT_EQ(write(master, "k", 1), 1);
    const bool ended = waitExit(10000);
    if (!ended) {
      // Kills and reaps a child that hangs, so that it does not outlive the test; the failure is
      // reported just below.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the key did not end the run";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  }
  // Closed last, because closing the master hangs up the terminal, which could end a child that is
  // still waiting and hide a missing reaction to the key.
  close(master);
}

}  // namespace
