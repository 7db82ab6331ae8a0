// xmc-twin: the XMC1300 emulator's command line. Each subcommand lives in its
// own *_command.cpp (see commands.h).
#include <CLI/CLI.hpp>

#include "commands.h"
// Set by CMakeLists.txt when bench_command.h exists: a compile definition,
// unlike __has_include, makes an incremental build recompile this file.
#ifdef XMC_TWIN_HAS_BENCH
#include "bench_command.h"
#endif

int main(int argc, char** argv) {
  CLI::App app{"xmc-twin: emulator of XMC1300 chips running real firmware images"};
  app.require_subcommand(1);
  int exitCode = 0;
  twin::app::registerRunCommand(app, exitCode);
#ifdef XMC_TWIN_HAS_BENCH
  twin::app::registerBenchCommand(app, exitCode);
#endif
  CLI11_PARSE(app, argc, argv);
  return exitCode;
}
