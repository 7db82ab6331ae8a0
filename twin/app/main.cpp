// xmc-twin: the XMC1300 emulator's command line. Each subcommand lives in its
// own *_command.cpp (see commands.h).
#include <CLI/CLI.hpp>

#include "commands.h"
#include "bench_command.h"

int main(int argc, char** argv) {
  CLI::App app{"xmc-twin: emulator of XMC1300 chips running real firmware images"};
  app.require_subcommand(1);
  int exitCode = 0;
  twin::app::registerRunCommand(app, exitCode);
  twin::app::registerBenchCommand(app, exitCode);
  CLI11_PARSE(app, argc, argv);
  return exitCode;
}
