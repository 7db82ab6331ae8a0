// Subcommands of xmc-twin.
//
// Adding a subcommand: write <name>_command.cpp with a registration function
// that adds a CLI11 subcommand and, in its callback, stores the program's exit
// status in `exitCode`; declare the function in <name>_command.h in this
// folder, and register it in main.cpp (one line). The CMakeLists.txt globs every *.cpp here.
#pragma once

#include <CLI/CLI.hpp>

namespace twin::app {

// xmc-twin run --elf FILE [--max-cycles N] [--fast-forward]
void registerRunCommand(CLI::App& app, int& exitCode);

// xmc-twin verify --state DIR FILE.hex; xmc-twin flash --state DIR: the
// kept target flash of a bench (state_commands.cpp).
void registerStateCommands(CLI::App& app, int& exitCode);

// xmc-twin plot TRACE.vcd [-o FILE.svg]: a bench's VCD as a picture
// (plot_command.cpp).
void registerPlotCommand(CLI::App& app, int& exitCode);

// Exit statuses of `xmc-twin run` besides the program's own.
constexpr int kExitLoadError = 121;
constexpr int kExitResetRequest = 122;
constexpr int kExitBusErrorHang = 123;
constexpr int kExitLockup = 124;
constexpr int kExitCycleBudget = 125;

}  // namespace twin::app
