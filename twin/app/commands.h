// Subcommands of xmc-twin: what each does, without its command line.
//
// main.cpp is the only file here that includes CLI11 (Debian's 2.1 is header-only and emits
// most of itself in every file that uses CLI::App, 8 to 15 s of compile time each): it declares
// every subcommand's options and calls the entry point below; the *_command.cpp files do the
// work and never see CLI11.
//
// Adding a subcommand: write <name>_command.cpp with an entry point that takes the options and
// returns the program's exit status; declare it (and its options struct) here, and add the
// subcommand's options and callback in main.cpp. The CMakeLists.txt globs every *.cpp here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace twin::app {

// xmc-twin run --elf FILE [--max-cycles N] [--fast-forward] [--gdb PORT ...] (run_command.cpp)
struct RunOptions {
  std::string elf;
  uint64_t maxCycles = 1'000'000'000;
  bool fastForward = false;
  int gdbPort = -1;  // -1: no GDB server
  bool gdbWait = false;
  bool gdbAnyAddress = false;
};
int runElf(const RunOptions& o);

// Exit statuses of `xmc-twin run` besides the program's own.
constexpr int kExitLoadError = 121;
constexpr int kExitResetRequest = 122;
constexpr int kExitBusErrorHang = 123;
constexpr int kExitLockup = 124;
constexpr int kExitCycleBudget = 125;

// xmc-twin bench: both chips with the PC link on a pseudo-terminal (bench_command.cpp).
struct BenchCliOptions {
  std::string target, gateway, stateDir, vcd, link, traceIo;
  int adc = 2048;
  bool status = false;
  bool realtime = true;
  double seconds = 0;
  uint64_t cutAtOp = 0;
  unsigned tearBytes = 128;
  std::vector<std::string> gdb;  // CHIP:PORT
  bool gdbWait = false;
};
int runBench(const BenchCliOptions& o);

// xmc-twin verify --state DIR FILE.hex; xmc-twin flash --state DIR: the
// kept target flash of a bench (state_commands.cpp).
int verify(const std::string& dir, const std::string& hexPath);
int flashMap(const std::string& dir);

// xmc-twin plot TRACE.vcd [-o FILE.svg] [--title T]: a bench's VCD as a picture
// (plot_command.cpp; OUT empty: the trace's name with .svg).
int plot(const std::string& in, std::string out, const std::string& givenTitle);

}  // namespace twin::app
