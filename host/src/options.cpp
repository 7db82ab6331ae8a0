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
#include "report.h"
#include "session.h"

#ifndef HALVEX_VERSION
#define HALVEX_VERSION "0.0.0"
#endif

namespace {

// One self-overwriting line on a terminal: pages, bytes, rate, time left.
class ProgressBar final : public DownloadObserver {
 public:
  void ProgramHeaderAccepted(bool checked) override {
    if (!checked) return;
    std::printf("\nthe target checks the image\n");
    std::fflush(stdout);
  }
  void PageStarting(uint32_t, uint32_t index, uint32_t pageCount) override {
    if (index == 0) start_ = Clock::now();
    Draw(index, pageCount);
  }
  void PageDone(uint32_t, uint32_t index, uint32_t pageCount) override { Draw(index + 1, pageCount); }
  void Finished() override {
    std::printf("\n");
    std::fflush(stdout);
  }
  void FileRefused(const char* why) override { SayFileRefused(why); }

 private:
  using Clock = std::chrono::steady_clock;
  void Draw(uint32_t done, uint32_t pageCount) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double bytes = done * 256.0;
    const double rate = seconds > 0.05 ? bytes / seconds : 0.0;
    const int width = 24;
    const int filled = pageCount == 0 ? width : static_cast<int>(width * static_cast<double>(done) / pageCount);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = '\0';
    char left[32] = "--:--";
    if (rate > 0.0) {
      const long secs = std::lround((pageCount - done) * 256.0 / rate);
      std::snprintf(left, sizeof(left), "%ld:%02ld", secs / 60, secs % 60);
    }
    std::printf("\r[%s] %3u/%u pages %6u/%u bytes %6.0f B/s %s left ", bar, done, pageCount,
                done * 256u, pageCount * 256u, rate, left);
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
  kInterrupted = 130,
};

int ExitFor(uint32_t result) {
  switch (result) {
    case 0: return kUpdated;
    case HOST_ERR_HEXFILE: return kFileRefused;
    case HOST_ERR_COM_INIT:
    case HOST_ERR_PORT_LOST: return kPort;
    case HOST_ERR_BSL_INIT:
    case HOST_ERR_UNKNOWN: return kNoAnswer;
    case BSL_ERR_PARTITION:
    case BSL_ERR_FALLBACK: return kPartitionInUse;
    case HOST_ERR_INTERRUPTED: return kInterrupted;
    default: return kBoardFailed;  // the target's own refusals, 0xF8 and 0xEA included
  }
}

const char kExitCodes[] =
    "Exit codes: 0 updated (written, recorded, the target restarts into it); 1 the board\n"
    "refused or failed; 2 usage; 3 file refused; 4 port; 5 no or wrong answer from the\n"
    "board; 6 partition in use (the target runs it, or it holds the last trusted image while\n"
    "the other one is on trial); 130 interrupted (Ctrl-C).\n";

void Usage(const char* text) {
  std::fprintf(stderr, "halvex: %s\nRun 'halvex --help' for the options.\n", text);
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

int RunOptions(int argc, char** argv) {
  CLI::App app{"halvex - field update of an XMC1300 target over its gateway's serial line"};
  app.set_version_flag("--version", "halvex " HALVEX_VERSION);
  std::string portName;
  int32_t baudRate = 0;
  int partition = 0;
  uint32_t pagePauseMs = 0;
  double timeoutS = HALVEX_DEFAULT_READ_TIMEOUT_MS / 1000.0;
  bool quiet = false;
  bool listPorts = false;
  std::string hexPath;
  char timeoutHelp[160];
  std::snprintf(timeoutHelp, sizeof(timeoutHelp),
                "bound in seconds of every reply read (default %.0f; at least %.1f, the longest a reply can take)",
                HALVEX_DEFAULT_READ_TIMEOUT_MS / 1000.0, BSL_LONGEST_REPLY_MS / 1000.0);
  app.add_option("--port", portName,
                 "serial port: COM5 on Windows; a device path such as /dev/ttyUSB0 elsewhere; may be left out "
                 "when exactly one USB serial port exists");
  app.add_option("--baud", baudRate, "baud rate: 19200, or 115200 for a gateway provisioned with gateway-provision-115200.hex");
  app.add_option("--partition", partition,
                 "target partition: 1 (0x10004000) or 2 (0x10008000); default: the one the image is linked for")
      ->check(CLI::Range(1, 2));
  app.add_option("--page-pause", pagePauseMs, "pause in ms after each page before its reply is read (default 0)")
      ->check(CLI::Range(0u, 60000u));
  app.add_option("--timeout", timeoutS, timeoutHelp);
  app.add_flag("--quiet", quiet, "no handshake or progress output, only the final text");
  app.add_flag("--list-ports", listPorts, "list the serial ports (USB vendor, product, serial number) and end");
  app.add_option("FILE.hex", hexPath, "Intel HEX image linked for the partition (path as given)");
  app.footer(std::string(kExitCodes) +
             "\nWithout arguments halvex runs its question-and-answer dialogue (exit code 0 or 1;\n"
             "it waits for a key at the end only when its input is a console). If the target\n"
             "runs the chosen partition (reply 0xE8), halvex hands the target back and ends\n"
             "with exit code 6: run it again with the other partition and an image linked for it.\n"
             "Ctrl-C stops at the next safe point and hands the target back to its application.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsage;
  }
  if (listPorts) {
    ListPorts();
    return 0;
  }
  if (hexPath.empty()) {
    Usage("FILE.hex is required");
    return kUsage;
  }
  if (baudRate == 0 && app.count("--baud") == 0) {
    Usage("--baud is required (the gateway runs at 19200)");
    return kUsage;
  }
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
  if (!HEX_LoadImage(hexPath.c_str(), static_cast<uint8_t>(partition), image.get(), &problem)) {
    SayFileRefused(problem.text);
    SayResult(HOST_ERR_HEXFILE, ProtectionEnds::AsFailure);
    SayState(BoardState::Untouched, "give an image linked for the partition the target does not run");
    return kFileRefused;
  }
  const uint8_t target = image->baseAddress == BSL_PARTITION2_START ? 2 : 1;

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
    if (!quiet) std::printf("using %s (%s)\n", portName.c_str(), usb[0].description.c_str());
  }

  TComPort port;
  port.readTimeoutMs = static_cast<uint32_t>(std::lround(timeoutS * 1000.0));
  char why[256] = "";
  uint32_t result = COM_Init(&port, portName.c_str(), baudRate, why, sizeof(why));
  if (result != 0) {
    SayPortFailed(why);
    SayState(BoardState::Untouched, "check --port and --baud (halvex --list-ports shows the ports)");
    return kPort;
  }
  CatchInterrupt();
  port.cancel = &InterruptFlag();
  const auto t0 = std::chrono::steady_clock::now();

  if (!quiet) std::printf("\nSetup communication with XMC1x00 board... ");
  std::fflush(stdout);
  result = BSL_Init(&port);
  if (result != 0) {
    if (result == HOST_ERR_INTERRUPTED) {
      SayInterrupted(port, image->pageCount, target);
      SayState(BoardState::Untouched, "run halvex again when ready");
      COM_Close(&port);
      return kInterrupted;
    }
    ExplainReply(port, result, "start handshake");
    SayHandshakeFailed();
    SayState(EndSession(&port, result), "run halvex again");
    COM_Close(&port);
    return ExitFor(result);
  }
  if (!quiet) std::printf("done\n");

  ProgressBar bar;
  TDownloadOptions options{};
  options.showProgress = quiet ? 0 : 1;
  options.partition = target;
  options.interfaceNo = 1;
  options.hexPath = hexPath.c_str();
  options.pagePauseMs = pagePauseMs;
  options.observer = StdoutIsTerminal() ? &bar : nullptr;
  options.image = image.get();
  result = BSL_DownloadHexFile(&port, options);
  if (result == BSL_ERR_BLOCK_TYPE && !port.selected && ReplyWasBurst(&port)) {
    // The target was still restarting (a run right after an update) or its
    // flasher had given up: start the flasher anew and send the select again.
    if (!quiet) std::printf("\nThe target restarted its application; setup communication again... ");
    std::fflush(stdout);
    result = BSL_Init(&port);
    if (result == 0) {
      if (!quiet) std::printf("done\n");
      result = BSL_DownloadHexFile(&port, options);
    }
  }

  if (result == 0) {
    COM_Close(&port);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    SayResult(0, ProtectionEnds::AsFailure);
    if (!quiet)
      std::printf("partition %u updated: %u pages, %u bytes, %.1f s; the target restarts into it\n",
                  static_cast<unsigned>(target), static_cast<unsigned>(image->pageCount),
                  static_cast<unsigned>(image->pageCount * BSL_PAGE_LEN), seconds);
    return kUpdated;
  }
  if (result == HOST_ERR_INTERRUPTED) {
    SayInterrupted(port, image->pageCount, target);
    SayState(EndSession(&port, result), "run halvex again when ready");
    COM_Close(&port);
    return kInterrupted;
  }
  const char* next = "run halvex again; if it fails the same way, power-cycle the target first";
  char nextText[160];
  if (result == BSL_ERR_PARTITION) {
    std::printf(
        "\nERROR: partition %u is the one the target is running and cannot be overwritten; run again with "
        "--partition %u and an image linked for it -quitting\n",
        static_cast<unsigned>(target), static_cast<unsigned>(target == 1 ? 2 : 1));
    std::snprintf(nextText, sizeof(nextText), "run halvex again with an image linked for partition %u",
                  static_cast<unsigned>(target == 1 ? 2 : 1));
    next = nextText;
  } else if (result == BSL_ERR_FALLBACK) {
    std::printf(
        "\nERROR: partition %u holds the last trusted image while the image in partition %u is on trial (not yet "
        "confirmed), so it cannot be overwritten; run again with --partition %u and an image linked for it "
        "-quitting\n",
        static_cast<unsigned>(target), static_cast<unsigned>(target == 1 ? 2 : 1),
        static_cast<unsigned>(target == 1 ? 2 : 1));
    std::snprintf(nextText, sizeof(nextText),
                  "update partition %u (the one on trial), or wait until its image confirms or is reverted",
                  static_cast<unsigned>(target == 1 ? 2 : 1));
    next = nextText;
  } else {
    ExplainReply(port, result, "download");
    SayResult(result, ProtectionEnds::AsFailure);
  }
  SayState(EndSession(&port, result), next);
  COM_Close(&port);
  return ExitFor(result);
}
