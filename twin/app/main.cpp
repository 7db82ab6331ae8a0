// xmc-twin: the XMC1300 emulator's command line. Each subcommand lives in its
// own *_command.cpp (see commands.h).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "commands.h"
#include "bench_command.h"

int main(int argc, char** argv) {
  CLI::App app{"xmc-twin: emulator of XMC1300 chips running real firmware images"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("xmc-twin ") + XMC_TWIN_VERSION);
  int exitCode = 0;
  twin::app::registerRunCommand(app, exitCode);
  twin::app::registerBenchCommand(app, exitCode);
  twin::app::registerStateCommands(app, exitCode);
  twin::app::registerPlotCommand(app, exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Unknown subcommands and options, missing or bad values: the reason,
    // then the usage of the (sub)command concerned.
    std::cerr << "xmc-twin: " << e.what() << "\n\n";
    const CLI::App* sub = &app;
    for (const CLI::App* s : app.get_subcommands()) sub = s;
    std::cerr << sub->help();
    return 2;
  }
  return exitCode;
}
