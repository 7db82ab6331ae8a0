// xmc-twin bench: runs the gateway and the target with the PC link on a
// pseudo-terminal until stopped (Ctrl-C, SIGINT, SIGTERM), keeping the
// target's flash in a state directory if asked.
#include "bench_command.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "twin/bench/bench.h"

namespace twin::app {
namespace {

std::atomic<bool> gStop{false};
extern "C" void onStopSignal(int) { gStop = true; }

struct BenchCliOptions {
  std::string target, gateway, stateDir, vcd;
  int adc = 2048;
  bool status = false;
  bool realtime = true;
  double seconds = 0;
};

// Writes the flash image next to its final name and renames it, so a killed
// bench never leaves a half-written file.
bool saveFlash(const std::string& path, const std::vector<uint8_t>& flash, std::string& error) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
    if (!f) {
      error = tmp + ": cannot write the flash state";
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = path + ": cannot replace the flash state file";
    return false;
  }
  return true;
}

int runBench(const BenchCliOptions& o) {
  using namespace twin::bench;
  BenchOptions bo;
  bo.diagToStderr = true;
  bo.adc = uint16_t(o.adc);
  Bench bench(bo);
  if (!o.vcd.empty()) bench.enableVcd();
  std::string error;
  if (!bench.loadHex(bench.gateway(), o.gateway, error)) {
    std::fprintf(stderr, "xmc-twin bench: gateway image: %s\n", error.c_str());
    return 2;
  }
  std::string statePath;
  bool fromState = false;
  if (!o.stateDir.empty()) {
    mkdir(o.stateDir.c_str(), 0777);
    statePath = o.stateDir + "/target-flash.bin";
    std::ifstream f(statePath, std::ios::binary);
    if (f) {
      std::vector<uint8_t>& flash = bench.target().flash();
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (data.size() != flash.size()) {
        std::fprintf(stderr,
                     "xmc-twin bench: %s holds %zu bytes, the target's flash is %zu bytes; remove the file to start "
                     "from --target again\n",
                     statePath.c_str(), data.size(), flash.size());
        return 2;
      }
      flash = data;
      fromState = true;
      std::fprintf(stderr, "xmc-twin bench: target flash loaded from %s (--target not used)\n", statePath.c_str());
    }
  }
  if (!fromState) {
    if (o.target.empty()) {
      std::fprintf(stderr, "xmc-twin bench: --target is required (no saved flash state to continue from)\n");
      return 2;
    }
    if (!bench.loadHex(bench.target(), o.target, error)) {
      std::fprintf(stderr, "xmc-twin bench: target image: %s\n", error.c_str());
      return 2;
    }
  }
  if (!statePath.empty()) {
    if (!saveFlash(statePath, bench.target().flash(), error)) {
      std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
      return 2;
    }
    bench.target().onFlashChanged = [&bench, statePath](const xmc1300::FlashOp&) {
      std::string e;
      if (!saveFlash(statePath, bench.target().flash(), e)) std::fprintf(stderr, "xmc-twin bench: %s\n", e.c_str());
    };
  }
  std::string pty;
  if (!bench.openPty(pty, error)) {
    std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
    return 2;
  }
  std::printf("pty: %s\n", pty.c_str());
  std::fflush(stdout);

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  bench.powerOn();
  auto lastStatus = std::chrono::steady_clock::now();
  const Ps limit = o.seconds > 0 ? Ps(o.seconds * 1e12) : xmc1300::kNever;
  while (!gStop && bench.now() < limit) {
    bench.servicePty(o.realtime);
    if (o.status) {
      auto t = std::chrono::steady_clock::now();
      if (t - lastStatus >= std::chrono::seconds(1)) {
        lastStatus = t;
        std::fprintf(stderr, "%s\n", bench.statusLine().c_str());
      }
    }
  }
  int rc = 0;
  if (!statePath.empty() && !saveFlash(statePath, bench.target().flash(), error)) {
    std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
    rc = 1;
  }
  if (!o.vcd.empty() && !bench.writeVcd(o.vcd, error)) {
    std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
    rc = 1;
  }
  std::fprintf(stderr, "xmc-twin bench: stopped: %s\n", bench.statusLine().c_str());
  if (bench.emulatorGaps() || bench.firmwareErrors())
    std::fprintf(stderr, "xmc-twin bench: %u emulator gap(s), %u firmware error(s) (see the messages above)\n",
                 bench.emulatorGaps(), bench.firmwareErrors());
  return rc;
}

}  // namespace

void registerBenchCommand(CLI::App& app, int& exitCode) {
  auto opts = std::make_shared<BenchCliOptions>();
  CLI::App* cmd = app.add_subcommand(
      "bench",
      "Run the gateway and the target XMC1300 with the gateway's UART (19200 Bd, P1.2/P1.3) on a pseudo-terminal. "
      "Prints 'pty: <path>' first; open that path as the COM port. Runs until Ctrl-C, SIGINT or SIGTERM.");
  cmd->add_option("--target", opts->target,
                  "Intel HEX provisioning image of the target's flash (start-up stage, application, tables, flasher "
                  "store); not needed and ignored when --state DIR already holds target-flash.bin");
  cmd->add_option("--gateway", opts->gateway, "Intel HEX image of the gateway (Ostrel at 0x10001000)")->required();
  cmd->add_option("--state", opts->stateDir,
                  "keep the target's flash in DIR/target-flash.bin (raw image from 0x10000000): loaded at start if "
                  "present, rewritten after every flash operation and at exit, so a second run continues");
  cmd->add_option("--adc", opts->adc, "the target's analog input, 0..4095 (running-light speed)")
      ->check(CLI::Range(0, 4095));
  cmd->add_option("--vcd", opts->vcd, "write a VCD trace (pins and link bytes of both chips) at exit");
  cmd->add_flag("--status", opts->status, "print a status line on stderr every second");
  cmd->add_flag("--realtime,!--no-realtime", opts->realtime,
                "hold virtual time to wall time (default), or run as fast as possible");
  cmd->add_option("--seconds", opts->seconds, "stop after this much virtual time (default: run until stopped)");
  cmd->callback([opts, &exitCode] { exitCode = runBench(*opts); });
}

}  // namespace twin::app
