// xmc-twin bench: both chips with the PC link on a pseudo-terminal.
#pragma once

#include <CLI/CLI.hpp>

namespace twin::app {

void registerBenchCommand(CLI::App& app, int& exitCode);

}  // namespace twin::app
