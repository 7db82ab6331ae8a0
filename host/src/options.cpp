// Option mode: the dialogue's download without questions or key waits, for
// scripts and production lines.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bsl_protocol.h"
#include "console.h"
#include "frontend.h"
#include "halvex/bsl.h"
#include "halvex/com.h"
#include "halvex/errors.h"
#include "halvex/hex.h"
#include "halvex/query.h"
#include "report.h"
#include "halvex/session.h"
#ifdef HALVEX_SIGNING
#include "signing.h"
#endif

#ifndef HALVEX_VERSION
// Used when the build defines no version. It has to stay a string literal, because --version joins
// it to "halvex " by literal concatenation.
#define HALVEX_VERSION "0.0.0"
#endif

namespace {

// One self-overwriting line on a terminal: pages, bytes, rate, time left.
class ProgressBar final : public DownloadObserver {
 public:
  // An unchecked program header gets no line. The line ends in a newline, so the bar that redraws
  // itself with \r starts on a fresh line below it.
  void ProgramHeaderAccepted(bool checked) override {
    if (!checked) return;
    std::printf("\nthe target checks the image\n");
    std::fflush(stdout);
  }
  void PageStarting(uint32_t, uint32_t index, uint32_t pageCount) override {
    // The clock restarts at the first page, so the time spent before it does not lower the rate or
    // stretch the time left.
    if (index == 0) start_ = Clock::now();
    Draw(index, pageCount);
  }
  // The index counts from 0, so index + 1 is the number of pages finished: after page 0 of 64 the
  // bar shows 1/64.
  void PageDone(uint32_t, uint32_t index, uint32_t pageCount) override { Draw(index + 1, pageCount); }
  void Finished() override {
    std::printf("\n");
    std::fflush(stdout);
  }
  void FileRefused(const char* why) override { SayFileRefused(why); }

 private:
  using Clock = std::chrono::steady_clock;
  // Everything is worked out from the pages done, 256 bytes each. With 32 of 64 pages done in 8 s,
  // that is 8192 bytes, 1024 B/s, 12 of 24 bar cells, and 32 * 256 / 1024 = 8 s left, shown as
  // 0:08.
  void Draw(uint32_t done, uint32_t pageCount) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double bytes = done * 256.0;
    // In the first 50 ms the rate counts as 0: dividing by a tiny or zero time would give a wild
    // number. The time left then stays at "--:--".
    const double rate = seconds > 0.05 ? bytes / seconds : 0.0;
    const int width = 24;
    // With no pages the bar is drawn full, which also avoids a division by zero.
    const int filled = pageCount == 0 ? width : static_cast<int>(width * static_cast<double>(done) / pageCount);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    char left[32] = "--:--";
    if (rate > 0.0) {
      const long secs = std::lround((pageCount - done) * 256.0 / rate);
      std::snprintf(left, sizeof(left), "%ld:%02ld", secs / 60, secs % 60);
    }
    // The \r returns to the start of the line without clearing it. The space at the end covers the
    // character left over when the time gets shorter, as from 10:00 to 9:59.
    std::printf("\r[%s] %3u/%u pages %6u/%u bytes %6.0f B/s %s left ", bar, done, pageCount,
                done * 256u, pageCount * 256u, rate, left);
    // Without a newline the text could stay in the stdout buffer, so each redraw is flushed.
    std::fflush(stdout);
  }
  Clock::time_point start_ = Clock::now();
};

}  // namespace

namespace {

// Exit codes of option mode (also in --help and README).
enum Exit : int {
  kUpdated = 0,
  kBoardFailed = 1,
  kUsage = 2,
  kFileRefused = 3,
  kPort = 4,
  kNoAnswer = 5,
  kPartitionInUse = 6,
  kReverted = 7,
  kNotStarted = 8,
  kSignatureRefused = 9,
  // 128 plus SIGINT's number 2, as shells report it. The second Ctrl-C during a hand-back ends
  // with the same number in interrupt.cpp, so change both together.
  kInterrupted = 130,
};

// Folds a session result, which is either the host's own error or the board's reply byte, into one
// of the exit codes. Several results share a code, so wording that has to tell them apart must
// look at the result itself, as RunOptions does for its 'next:' line.
int ExitFor(uint32_t result) {
  switch (result) {
    case 0: return kUpdated;
    case HOST_ERR_HEXFILE: return kFileRefused;
    case HOST_ERR_COM_INIT:
    case HOST_ERR_PORT_LOST: return kPort;
    // Silence and an answer that makes no sense share one code.
    case HOST_ERR_BSL_INIT:
    case HOST_ERR_UNKNOWN: return kNoAnswer;
    case BSL_ERR_PARTITION:
    case BSL_ERR_FALLBACK: return kPartitionInUse;
    case BSL_ERR_UNSIGNED:
    case BSL_ERR_UNKNOWN_KEY:
    case BSL_ERR_BAD_SIGNATURE:
    case BSL_ERR_BELOW_FLOOR: return kSignatureRefused;
    case HOST_ERR_INTERRUPTED: return kInterrupted;
    default: return kBoardFailed;  // the target's own refusals, 0xF8 and 0xEA included
  }
}

// The footer of --help. The numbers are written out by hand, so a change to the Exit values must
// be repeated here.
const char kExitCodes[] =
    "Exit codes: 0 updated (written, recorded, the target restarts into it); 1 the board\n"
    "refused or failed; 2 usage; 3 file refused; 4 port; 5 no or wrong answer from the\n"
    "board; 6 partition in use (the target runs it, or it holds the last trusted image while\n"
    "the other one is on trial); 7 the new image was reverted (it did not confirm itself within\n"
    "the trial bound); 8 the start-up stage did not start the new image (the reason is printed);\n"
    "9 refused for its signature or security counter (-k, or the board's key page and floor\n"
    "read by the query: before anything was sent or erased); 130 interrupted (Ctrl-C). After\n"
    "the commit halvex waits until the new image runs and has confirmed itself (--no-wait: it\n"
    "does not), so 0 means it runs.\n";

// Only prints; the caller returns kUsage itself.
void Usage(const char* text) {
  std::fprintf(stderr, "halvex: %s\nRun 'halvex --help' for the options.\n", text);
}

// -k: the image's signature against the board's key, before anything is sent; 0 when it checks.
int RefusedForItsSignature(const std::string& keyPath, const std::string& hexPath, const HexImage& image) {
#ifdef HALVEX_SIGNING
  // CheckSignature reports a refusal by throwing. The good case returns 0 from inside the try, so
  // reaching the code below the catch means refused. Only Refusal is caught here; any other
  // exception passes on to the caller.
  try {
    const BslManifest m = xmc_signing::CheckSignature(keyPath, image, hexPath);
    std::printf("signature good: key id %s, version %u.%u.%u, security counter %u\n",
                xmc_signing::Hex(m.keyId, BSL_MANIFEST_KEY_ID_LEN).c_str(), m.major, m.minor, m.patch,
                static_cast<unsigned>(m.securityCounter));
    return 0;
  } catch (const xmc_signing::Refusal& e) {
    std::fprintf(stderr, "\nrefused for its signature: %s\n", e.what());
  }
  std::printf("\nERROR: image refused for its signature - nothing sent\n");
  SayState(BoardState::Untouched,
           "sign the image with the board's key (xmc-image sign -k KEY.pem ...), or give the key the board holds");
#else
  (void)image;
  // A build without signing refuses -k instead of ignoring it, so a script that asks for the check
  // never gets an unchecked download.
  std::fprintf(stderr, "\nhalvex: this build checks no signatures (-k %s, %s): check the image with "
               "xmc-image verify -k KEY.pem FILE.hex, then run halvex without -k\n", keyPath.c_str(), hexPath.c_str());
#endif
  // Both builds end here with the same code, and RunOptions returns it before the port is opened.
  return kSignatureRefused;
}

// What to do after a refusal for the signature or the counter (the board's or halvex's own).
const char* SignatureNext(const UpdateOutcome& o) {
  // The damaged key page comes first: while it is damaged, signing the image again would not help,
  // whatever the result code says.
  if (o.board.hasKeys && o.board.Policy() == BslKeyPolicy::Damaged)
    return "provision the board's key page again (boot/key_page.py): no new image starts until then";
  // The counter needs a new number, not another key, so it has its own advice. The other signature
  // refusals share the second text.
  return o.result == BSL_ERR_BELOW_FLOOR
             ? "sign the image with a security counter at or above the board's floor (xmc-image sign)"
             : "sign the image with the board's key (xmc-image sign -k KEY.pem ...) and run halvex again";
}

void ListPorts() {
  const std::vector<TPortInfo> ports = COM_ListPorts();
  if (ports.empty()) {
    std::printf("no serial ports found\n");
    return;
  }
  for (const TPortInfo& p : ports) std::printf("%-20s %s\n", p.name.c_str(), p.description.c_str());
}

}  // namespace

namespace {

// Option mode's hooks: a plan made before the port was opened, the classic
// handshake lines, and the reasons on stderr.
class OptionFrontEnd final : public ConsoleFrontEnd {
 public:
  // The image is null for --info. The place is kept as a reference, so the caller's RunPlace must
  // outlive this object.
  OptionFrontEnd(const HexImage* image, bool quiet, const RunPlace& place)
      : image_(image), quiet_(quiet), place_(place) {}

  // The result and the summary as soon as the commit is acknowledged, before the wait.
  void Committed(const UpdateOutcome& o) override {
    SayCommitted(o);
  }
  // Called by the Committed hook and once more by RunOptions after a good session. The flag lets
  // the first call print and makes the second do nothing, so the summary appears once whether or
  // not the hook ran.
  void SayCommitted(const UpdateOutcome& o) {
    if (committedSaid_) return;
    committedSaid_ = true;
    // Counted from the construction of this object, which RunOptions does after the port is open,
    // so reading the file and opening the port are not in it.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    SayResult(0, ProtectionEnds::AsFailure);
    if (o.commitRecovered)
      std::printf("the reply to the end block was lost, but the board recorded the image as sent\n");
    if (!quiet_) std::printf("%s\n", UpdateSummary(o.partition, image_->pageCount, seconds, o.checkedCommit).c_str());
    std::fflush(stdout);
  }
  void AwaitingStart(uint8_t partition, uint32_t boundMs) override {
    if (quiet_) return;
    std::printf("waiting for partition %u to start and confirm itself (at most %.1f s)...\n",
                static_cast<unsigned>(partition), boundMs / 1000.0);
    std::fflush(stdout);
  }
  void CommitReplyLost() override {
    // Flushes stdout before writing to stderr, so the two keep their order when both go to the
    // same terminal or log.
    std::fflush(stdout);
    std::fprintf(stderr, "\nthe reply to the end block was lost: asking the board what it recorded\n");
  }

  void HandshakeStarting(bool again) override {
    // No newline at the end: HandshakeDone adds "done" to the same line. That is also why the
    // flush is needed, or the user would see nothing during the wait.
    if (!quiet_)
      std::printf(again ? "\nThe target restarted its application; setup communication again... "
                        : "\nSetup communication with XMC1x00 board... ");
    std::fflush(stdout);
  }
  void HandshakeDone(bool) override {
    if (!quiet_) std::printf("done\n");
  }
  uint32_t Plan(UpdatePlan* plan) override {
    // Without an image there is nothing to write, so the session is told only to ask. RunInfo
    // relies on this.
    if (image_ == nullptr) {
      plan->infoOnly = true;
      return 0;
    }
    // The partition follows from the image's own base address, not from --partition, which
    // HEX_LoadImage was given earlier. An address other than partition 2's start counts as
    // partition 1.
    plan->partition = image_->baseAddress == BSL_PARTITION2_START ? 2 : 1;
    plan->image = image_;
    return 0;
  }
  // The order of the tests matters. An interruption can come in any step, so it is tested before
  // the handshake; the handshake is tested before the result codes, since a failure there is
  // explained as a start that failed and not as a refused download.
  void Failed(const UpdateOutcome& o) override {
    if (o.result == HOST_ERR_INTERRUPTED) {
      SayInterrupted(o, image_->pageCount, o.partition != 0 ? o.partition : Target());
    } else if (o.step == SessionStep::Handshake) {
      ExplainReply(o, place_, "start handshake");
      SayHandshakeFailed();
    } else if (o.result == BSL_ERR_PARTITION) {
      // The advice names the other partition: with an image for partition 1 it says --partition 2.
      // A new image is needed as well, because the image's address decides where it goes.
      std::printf(
          "\nERROR: partition %u is the one the target is running and cannot be overwritten; run again with "
          "--partition %u and an image linked for it -quitting\n",
          static_cast<unsigned>(Target()), static_cast<unsigned>(Target() == 1 ? 2 : 1));
    } else if (o.result == BSL_ERR_FALLBACK) {
      // Here the other partition is the one on trial, so the text names it twice: as the one being
      // tried and as the one that may be written.
      std::printf(
          "\nERROR: partition %u holds the last trusted image while the image in partition %u is on trial (not "
          "yet confirmed), so it cannot be overwritten; run again with --partition %u and an image linked for it "
          "-quitting\n",
          static_cast<unsigned>(Target()), static_cast<unsigned>(Target() == 1 ? 2 : 1),
          static_cast<unsigned>(Target() == 1 ? 2 : 1));
    } else {
      ExplainReply(o, place_, "download");
      SayResult(o.result, ProtectionEnds::AsFailure);
    }
  }
  // Public because RunOptions uses it for the 'next:' line after the session. It reads the image,
  // so it needs a front end that was given one.
  uint8_t Target() const { return image_->baseAddress == BSL_PARTITION2_START ? 2 : 1; }

 private:
  const HexImage* image_;
  bool quiet_;
  const RunPlace& place_;
  bool committedSaid_ = false;
  std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::now();
};

// The last lines after a commit that was asked about, and the exit code.
int SayVerdict(const UpdateOutcome& o, bool quiet) {
  const unsigned p = o.partition;
  const unsigned other = p == 1 ? 2u : 1u;
  const double added = o.waitedMs / 1000.0;
  const double bound = SessionTrialBoundMs() / 1000.0;
  switch (o.verdict) {
    case StartVerdict::Confirmed:
      std::printf("partition %u runs the new image and it has confirmed itself (the wait added %.1f s)\n", p, added);
      return kUpdated;
    case StartVerdict::RunsWithoutTrial:
      std::printf(
          "partition %u runs the new image; it does not confirm itself, so it runs without a trial (the wait added "
          "%.1f s)\n",
          p, added);
      return kUpdated;
    case StartVerdict::Reverted:
      std::printf(
          "ERROR: partition %u's new image did not confirm itself within the trial bound of %.1f s and was "
          "reverted: partition %u runs (the wait added %.1f s)\n",
          p, bound, other, added);
      SayState(BoardState::AppRunning, "fix the image so that it confirms itself (TRIAL_Confirm) or build it without "
                                       "the confirm marker, then update again");
      return kReverted;
    case StartVerdict::NotStarted:
      // The string built for the running partition is a temporary. It lives until printf returns,
      // so its c_str() may be passed here but must not be kept.
      std::printf("ERROR: the start-up stage did not start partition %u's new image: %s; %s (the wait added %.1f s)\n",
                  p, BootReasonText(o.board.boot.reason),
                  o.board.boot.partition != 0 ? ("partition " + std::to_string(o.board.boot.partition) + " runs").c_str()
                                              : "nothing runs",
                  added);
      SayState(BoardState::AppRunning, "check the image (xmc-twin flash shows the records), then update again");
      // A refusal for the signature or the counter has its own code, as when the flasher refuses.
      return bsl_boot_reason_refuses(o.board.boot.reason) ? kSignatureRefused : kNotStarted;
    case StartVerdict::NoQuery:
      // Still counted as updated: the commit itself was acknowledged, and only the question
      // afterwards has no answer.
      if (!quiet) std::printf("this flasher cannot report; it predates the query: whether the new image runs is not known\n");
      return kUpdated;
    case StartVerdict::NoAnswer:
      std::printf("ERROR: the board did not answer after the commit: whether partition %u's new image runs is not known\n",
                  p);
      SayState(BoardState::GatewayNeedsReset, "run halvex --info");
      return kNoAnswer;
    // Neither case adds a line here. The sentence for NotRecorded is printed by RunOptions when
    // the session returns an error.
    case StartVerdict::NotRecorded:
    case StartVerdict::NotAsked:
      break;
  }
  return kUpdated;
}

// halvex --info: the board's answer on stdout, as text or as one JSON object.
int RunInfo(TComPort port, const RunPlace& place, bool quiet, bool json) {
  // The null image makes Plan ask for information only. --json also counts as quiet, or the
  // handshake lines would stand on stdout in front of the object.
  OptionFrontEnd frontEnd(nullptr, quiet || json, place);
  frontEnd.Arm(&port);
  UpdateSettings settings;
  settings.showProgress = false;
  const UpdateOutcome o = RunUpdateSession(std::move(port), settings, frontEnd);
  // Tested before the result, so an older flasher gets its own message instead of a general
  // failure. With --json the answer is still one JSON object, so a script can parse it and look at
  // "query".
  if (o.verdict == StartVerdict::NoQuery) {
    if (json) std::printf("{\"query\": false, \"text\": \"this flasher cannot report; it predates the query\"}\n");
    else std::printf("this flasher cannot report; it predates the query\n");
    return kBoardFailed;
  }
  // A session can end with result 0 and still bring no board data. That counts as
  // HOST_ERR_UNKNOWN, which ExitFor turns into exit code 5.
  if (o.result != 0 || !o.boardKnown) {
    SaySessionEnd(o, place, "run halvex --info again; if it fails the same way, power-cycle the target first");
    return ExitFor(o.result != 0 ? o.result : HOST_ERR_UNKNOWN);
  }
  // The text goes through "%s" so that a percent sign in it is not read as a format. Both
  // temporaries last until printf returns.
  std::printf("%s", json ? (BoardJson(o.board) + "\n").c_str() : BoardText(o.board).c_str());
  return kUpdated;
}

}  // namespace

// The steps run from cheap to costly: parse, check the options against each other, read the file,
// check its signature, choose the port, open it, then run the session. Everything before COM_Init
// ends without touching the board, so a new check that needs only the file or the options belongs
// above it.
int RunOptions(int argc, char** argv) {
  CLI::App app{"halvex - field update of an XMC1300 target over its gateway's serial line"};
  app.set_version_flag("--version", "halvex " HALVEX_VERSION);
  std::string portName;
  int32_t baudRate = 19200;
  // 0 means not given; the range check allows only 1 or 2 from the command line.
  int partition = 0;
  uint32_t pagePauseMs = 0;
  double timeoutS = HALVEX_DEFAULT_READ_TIMEOUT_MS / 1000.0;
  bool quiet = false;
  bool listPorts = false;
  bool info = false;
  bool json = false;
  bool noWait = false;
  std::string hexPath;
  std::string keyPath;
  char timeoutHelp[160];
  // The bounds in the help come from the constants that the code uses, so they cannot drift apart.
  std::snprintf(timeoutHelp, sizeof(timeoutHelp),
                "bound in seconds of every reply read (default %.0f; at least %.1f, the longest a reply can take)",
                HALVEX_DEFAULT_READ_TIMEOUT_MS / 1000.0, BSL_LONGEST_REPLY_MS / 1000.0);
  app.add_option("-p,--port", portName,
                 "serial port: COM5 on Windows; a device path such as /dev/ttyUSB0 elsewhere; may be left out "
                 "when exactly one USB serial port exists");
  app.add_option("-b,--baud", baudRate,
                 "baud rate (default 19200): 19200, or 115200 for a gateway provisioned with "
                 "gateway-provision-115200.hex");
  app.add_option("-P,--partition", partition,
                 "target partition: 1 (0x10004000) or 2 (0x10008000); default: the one the image is linked for")
      ->check(CLI::Range(1, 2));
  app.add_option("--page-pause", pagePauseMs, "pause in ms after each page before its reply is read (default 0)")
      ->check(CLI::Range(0u, 60000u));
  // The range is checked further down, after parsing, where the message can say why the lower
  // bound exists.
  app.add_option("-t,--timeout", timeoutS, timeoutHelp);
  app.add_flag("-q,--quiet", quiet, "no handshake or progress output, only the final text");
  app.add_flag("-l,--list-ports", listPorts, "list the serial ports (USB vendor, product, serial number) and end");
  app.add_option("-k,--key", keyPath,
                 "Ed25519 key (PEM, public or private) the board starts images for: the image's signature is "
                 "checked with it before the port is opened, and an image the board would refuse is not sent");
  app.add_flag("-i,--info", info,
               "ask the board and end: which partition runs and why, each partition's record (length, CRC-32, "
               "sequence, confirmed or on trial, version), the flasher, the last reset; nothing is written");
  app.add_flag("--json", json, "with --info: the same as one JSON object");
  app.add_flag("--no-wait", noWait,
               "end after the commit instead of waiting until the new image runs and has confirmed itself");
  // Not marked as required, because --list-ports and --info work without a file. The check after
  // parsing asks for it in the other cases.
  app.add_option("FILE.hex", hexPath, "Intel HEX image linked for the partition (path as given)");
  app.footer(std::string(kExitCodes) +
             "\nWithout arguments halvex runs its question-and-answer dialogue (exit code 0 or 1;\n"
             "it waits for a key at the end only when its input is a console). If the target\n"
             "runs the chosen partition (reply 0xE8), halvex hands the target back and ends\n"
             "with exit code 6: run it again with the other partition and an image linked for it.\n"
             "Ctrl-C stops at the next safe point and hands the target back to its application;\n"
             "a second Ctrl-C during the hand-back waits for it to finish (at most the bound it\n"
             "prints). Every failure ends with a 'state:' and a 'next:' line (see halvex(1)).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions too. app.exit prints the text and returns 0
    // for those; its various error codes all become 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsage;
  }
  // Handled before the other checks, so --list-ports needs no file and no port.
  if (listPorts) {
    ListPorts();
    return 0;
  }
  if (json && !info) {
    Usage("--json goes with --info");
    return kUsage;
  }
  if (info && !hexPath.empty()) {
    Usage("--info writes nothing: give no FILE.hex with it");
    return kUsage;
  }
  if (hexPath.empty() && !info) {
    Usage("FILE.hex is required");
    return kUsage;
  }
  // Written as a negated comparison so that NaN is refused too: NaN >= x is false, and the
  // negation makes it an error. The upper bound of 3600 s is 3,600,000 ms, which fits the 32-bit
  // field it is stored in below.
  if (!(timeoutS * 1000.0 >= BSL_LONGEST_REPLY_MS) || timeoutS > 3600.0) {
    char text[200];
    std::snprintf(text, sizeof(text),
                  "--timeout %g is out of range: a reply can take up to %.1f s (the target's erase bound plus the "
                  "line), so give %.1f to 3600",
                  timeoutS, BSL_LONGEST_REPLY_MS / 1000.0, BSL_LONGEST_REPLY_MS / 1000.0);
    Usage(text);
    return kUsage;
  }

  // The whole file and its partition are judged before the port is opened.
  auto image = std::make_unique<HexImage>();
  HexProblem problem;
  // --info skips the load and leaves the image unread. The partition is passed as 0 when none was
  // given, so the loader can go by the file's addresses.
  if (!info && !HEX_LoadImage(hexPath.c_str(), static_cast<uint8_t>(partition), image.get(), &problem)) {
    SayFileRefused(problem.text);
    SayResult(HOST_ERR_HEXFILE, ProtectionEnds::AsFailure);
    SayFileEnd(problem.kind, static_cast<uint8_t>(partition), false);
    return kFileRefused;
  }
  if (!keyPath.empty()) {
    const int refused = RefusedForItsSignature(keyPath, hexPath, *image);
    if (refused) return refused;
  }

  // A port is chosen only when there is exactly one USB port. With two, a guess could send the
  // image to the wrong board, so the user must name one. Ports that are not USB are not counted.
  if (portName.empty()) {
    std::vector<TPortInfo> usb;
    for (const TPortInfo& p : COM_ListPorts())
      if (p.usb) usb.push_back(p);
    if (usb.size() != 1) {
      const std::string why = std::string(usb.empty() ? "no USB serial port found"
                                                      : "more than one USB serial port found") +
                              "; name one with --port (halvex --list-ports shows them)";
      SayPortFailed(why.c_str());
      SayState(BoardState::Untouched, "connect the gateway's adapter or give --port");
      return kPort;
    }
    portName = usb[0].name;
    if (!quiet && !json) std::printf("using %s (%s)\n", portName.c_str(), usb[0].description.c_str());
  }

  const RunPlace place = PlaceOf(portName.c_str(), baudRate);
  if (!quiet && !json) SayPlace(place);
  // `info` is tested first because no image was loaded in that case.
  if (!info && !bsl_image_confirms(image->bytes)) {
    // Said before anything is sent: such an image is never reverted.
    std::fflush(stdout);
    std::fprintf(stderr,
                 "warning: this image does not confirm itself, so it starts without a trial and a hang will not "
                 "be reverted\n");
  }
  TComPort port;
  // Rounded rather than cut off, since a decimal number of seconds times 1000 may land just below
  // the whole millisecond.
  port.readTimeoutMs = static_cast<uint32_t>(std::lround(timeoutS * 1000.0));
  char why[512] = "";
  TPortFault fault = TPortFault::None;
  if (COM_Init(&port, portName.c_str(), baudRate, why, sizeof(why), &fault) != 0) {
    SayPortFailed(why);
    SayPortEnd(fault, place);
    return kPort;
  }
  // RunInfo takes the open port over, so `port` must not be used in this function on that path.
  if (info) return RunInfo(std::move(port), place, quiet, json);
  OptionFrontEnd frontEnd(image.get(), quiet, place);
  frontEnd.Arm(&port);

  ProgressBar bar;
  UpdateSettings settings;
  settings.pagePauseMs = pagePauseMs;
  settings.showProgress = !quiet;
  // Only a terminal gets the bar. In a file or pipe the \r redraws would pile up as one long line.
  settings.observer = StdoutIsTerminal() ? &bar : nullptr;
  settings.waitForStart = !noWait;
  // The port moves into the session, so from here on only the outcome `o` says what happened.
  const UpdateOutcome o = RunUpdateSession(std::move(port), settings, frontEnd);

  if (o.result == 0) {
    frontEnd.SayCommitted(o);
    return SayVerdict(o, quiet);
  }
  // The session compared the image with the board's key page and stopped before sending. This case
  // has its own words, as none of the download messages fit.
  if (o.refusedBeforeSend) {
    std::fflush(stdout);
    std::fprintf(stderr, "\nrefused for the board's key page: %s\n", o.refusal.c_str());
    std::printf("\nERROR: image refused before it was sent - nothing erased, nothing written\n");
    // "Application running" would be true but weak: nothing was written, so it is told as
    // untouched. Any other state is passed on, because the board may still need attention.
    SayState(o.state == BoardState::AppRunning ? BoardState::Untouched : o.state, SignatureNext(o));
    return kSignatureRefused;
  }
  // Adds the running partition and then goes on: the 'next:' line and the exit code still come
  // from the result below.
  if (o.verdict == StartVerdict::NotRecorded) {
    std::printf("the board did not record the image: partition %u runs\n",
                static_cast<unsigned>(o.board.Running()));
  }
  // Picks the advice for the 'next:' line. The partition and fallback errors share exit code 6 but
  // need different steps, so they are told apart by result. The signature group is recognised
  // through ExitFor, which keeps its list of codes in one place.
  char next[160];
  if (o.result == HOST_ERR_INTERRUPTED) {
    std::snprintf(next, sizeof(next), "run halvex again when ready");
  } else if (o.result == BSL_ERR_PARTITION) {
    std::snprintf(next, sizeof(next), "run halvex again with an image linked for partition %u",
                  static_cast<unsigned>(frontEnd.Target() == 1 ? 2 : 1));
  } else if (o.result == BSL_ERR_FALLBACK) {
    std::snprintf(next, sizeof(next),
                  "update partition %u (the one on trial), or wait until its image confirms or is reverted",
                  static_cast<unsigned>(frontEnd.Target() == 1 ? 2 : 1));
  } else if (ExitFor(o.result) == kSignatureRefused) {
    std::snprintf(next, sizeof(next), "%s", SignatureNext(o));
  } else if (o.step == SessionStep::Handshake) {
    std::snprintf(next, sizeof(next), "run halvex again");
  } else {
    std::snprintf(next, sizeof(next), "run halvex again; if it fails the same way, power-cycle the target first");
  }
  SaySessionEnd(o, place, next);
  return ExitFor(o.result);
}
