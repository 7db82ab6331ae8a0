// Option mode: the dialogue's download without questions or key waits, for
// scripts and production lines.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "bsl_protocol.h"
#include "console.h"
#include "frontend.h"
#include "halvex/bsl.h"
#include "halvex/com.h"
#include "halvex/errors.h"

#ifndef HALVEX_VERSION
#define HALVEX_VERSION "0.0.0"
#endif

namespace {

// One self-overwriting line on a terminal: pages, bytes, rate, time left.
class ProgressBar final : public DownloadObserver {
 public:
  void PageStarting(uint32_t, uint32_t index, uint32_t pageCount) override {
    if (index == 0) start_ = Clock::now();
    Draw(index, pageCount);
  }
  void PageDone(uint32_t, uint32_t index, uint32_t pageCount) override { Draw(index + 1, pageCount); }
  void Finished() override {
    std::printf("\n");
    std::fflush(stdout);
  }
  void FileRefused(const char* why) override {
    std::fflush(stdout);
    std::fprintf(stderr, "\nhexfile refused: %s\n", why);
  }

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

int RunOptions(int argc, char** argv) {
  CLI::App app{"halvex - field update of an XMC1300 target over its gateway's serial line"};
  app.set_version_flag("--version", "halvex " HALVEX_VERSION);
  std::string portName;
  int32_t baudRate = 0;
  int partition = 0;
  uint32_t pagePauseMs = 0;
  double timeoutS = HALVEX_DEFAULT_READ_TIMEOUT_MS / 1000.0;
  bool quiet = false;
  std::string hexPath;
  app.add_option("--port", portName, "serial port: COM5 on Windows; a device path such as /dev/ttyUSB0 elsewhere")
      ->required();
  app.add_option("--baud", baudRate, "baud rate; the gateway runs at 19200")->required();
  app.add_option("--partition", partition, "target partition: 1 (0x10004000) or 2 (0x10008000)")
      ->required()
      ->check(CLI::Range(1, 2));
  app.add_option("--page-pause", pagePauseMs, "pause in ms after each page before its reply is read (default 0)")
      ->check(CLI::Range(0u, 60000u));
  app.add_option("--timeout", timeoutS, "bound in seconds of every reply read (default 10)")
      ->check(CLI::Range(0.001, 3600.0));
  app.add_flag("--quiet", quiet, "no handshake or progress output, only the final text");
  app.add_option("FILE.hex", hexPath, "Intel HEX image linked for the chosen partition (path as given)")
      ->required();
  app.footer(
      "Without arguments halvex runs its question-and-answer dialogue.\n"
      "Exit code 0 after a completed download, 1 otherwise. If the target reports\n"
      "that the chosen partition is the one it runs (reply 0xE8), halvex cannot ask\n"
      "for another one here: it says so and ends with exit code 1; run it again with\n"
      "the other partition and an image linked for it.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }

  TComPort port;
  port.readTimeoutMs = static_cast<uint32_t>(std::lround(timeoutS * 1000.0));
  if (port.readTimeoutMs == 0) port.readTimeoutMs = 1;
  char why[256] = "";
  uint32_t result = COM_Init(&port, portName.c_str(), baudRate, why, sizeof(why));
  if (result != 0) {
    std::fprintf(stderr, "\n%s\n", why);
    std::printf("\nERROR: COM Port initialization failed - quitting\n");
    return 1;
  }

  if (!quiet) std::printf("\nSetup communication with XMC1x00 board... ");
  std::fflush(stdout);
  result = BSL_Init(&port);
  if (result != 0) {
    ExplainReply(port, result, "start handshake");
    std::printf("\nERROR: ASC BSL initialization failed - quitting\n");
    COM_Close(&port);
    return 1;
  }
  if (!quiet) std::printf("done\n");

  ProgressBar bar;
  TDownloadOptions options{};
  options.showProgress = quiet ? 0 : 1;
  options.partition = static_cast<uint8_t>(partition);
  options.interfaceNo = 1;
  options.hexPath = hexPath.c_str();
  options.pagePauseMs = pagePauseMs;
  options.observer = StdoutIsTerminal() ? &bar : nullptr;
  result = BSL_DownloadHexFile(&port, options);
  COM_Close(&port);

  if (result == 0 || result == BSL_ERR_PROTECTION) {
    WarnIfProtection(result);
    std::printf("\nProgram terminated\n");
    return 0;
  }
  if (result == BSL_ERR_PARTITION) {
    std::printf(
        "\nERROR: partition %d is the one the target is running and cannot be overwritten; run again with "
        "--partition %d and an image linked for it -quitting\n",
        partition, partition == 1 ? 2 : 1);
    return 1;
  }
  ExplainReply(port, result, "download");
  std::printf("\nERROR: Hexfile download failed. Reason: %s -quitting\n", GetErrorText(result));
  return 1;
}
