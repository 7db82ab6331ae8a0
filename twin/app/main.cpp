// xmc-twin: the XMC1300 emulator's command line. The only file here that includes CLI11: each
// subcommand's options and callback are below, its work in its own *_command.cpp (see commands.h).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "commands.h"

namespace twin::app {
namespace {

void registerRunCommand(CLI::App& app, int& exitCode) {
  // The callback runs inside app.parse, after this function has returned, and CLI11 writes into
  // these fields through references. Shared ownership by the callback keeps them alive until then.
  auto opts = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand("run", "Run an ELF program on a bare Cortex-M0 with semihosting");
  // ExistingFile is tested while parsing, so a missing path ends as a usage error with status 2
  // and does not reach runElf and its 121.
  run->add_option("--elf", opts->elf, "program to run (ELF32 ARM; PT_LOAD segments at their load addresses)")
      ->required()
      ->check(CLI::ExistingFile);
  run->add_option("--max-cycles", opts->maxCycles, "cycle budget")->capture_default_str();
  run->add_flag("--fast-forward", opts->fastForward, "skip idle loops ahead (same results, faster)");
  // The range applies only to a value that was typed, so the default of -1 stays as the sign that
  // --gdb was not given. 0 is a real request and cannot play that part.
  run->add_option("--gdb", opts->gdbPort, "serve GDB's remote protocol on this TCP port (0: any free one, printed)")
      ->check(CLI::Range(0, 65535));
  run->add_flag("--gdb-wait", opts->gdbWait, "with --gdb: start the program only when GDB continues");
  run->add_flag("--gdb-any-address", opts->gdbAnyAddress, "with --gdb: listen on every interface, not loopback only");
  // The numbers 121 to 125 repeat the kExit constants in commands.h; change both together.
  run->footer(
      "The machine: RAM where the ELF loads (page-rounded), 16 KB SRAM at 0x20000000, the core's\n"
      "NVIC/SCB/SysTick. If the image does not start at 0 a copy of its first region is mapped at 0\n"
      "for the vector table. Semihosting output (SYS_WRITEC/WRITE0/WRITE) goes to stdout.\n"
      "Exit status:\n"
      "  0..255  the program's status (SYS_EXIT: 0 for ApplicationExit, else 1;\n"
      "          SYS_EXIT_EXTENDED: its subcode), modulo 256\n"
      "  121     the ELF could not be read or placed\n"
      "  122     the program requested a system reset (AIRCR.SYSRESETREQ)\n"
      "  123     lock-up or cycle budget used up after a refused or unmapped access\n"
      "  124     lock-up (a fault while in HardFault)\n"
      "  125     cycle budget used up\n"
      "  120     killed from GDB\n"
      "With --gdb there is no cycle budget; semihosting output still goes to stdout. GDB may detach\n"
      "and attach again; detached, the program runs on. Breakpoints: 'break' uses software ones\n"
      "(the machine is all RAM), 'hbreak' one of four hardware ones; two watchpoints.");
  // opts is captured by value to hold the shared pointer, exitCode by reference because it is
  // main's variable.
  run->callback([opts, &exitCode] {
    // Tests the port's sign, so "--gdb 0 --gdb-wait" is accepted. The exception is a
    // CLI::ParseError and travels out of app.parse to main, which prints the reason with this
    // subcommand's help.
    if (opts->gdbPort < 0 && (opts->gdbWait || opts->gdbAnyAddress))
      throw CLI::ValidationError("--gdb-wait and --gdb-any-address need --gdb PORT");
    exitCode = runElf(*opts);
  });
}

void registerBenchCommand(CLI::App& app, int& exitCode) {
  // Shared with the callback for the same reason as in registerRunCommand: the options are filled
  // after this function has returned.
  auto opts = std::make_shared<BenchCliOptions>();
  CLI::App* cmd = app.add_subcommand(
      "bench",
      "Run the gateway and the target XMC1300 with the gateway's UART (19200 Bd, P1.2/P1.3) on a pseudo-terminal. "
      "Prints 'pty: <path>' first; open that path as the COM port. Reads commands on stdin, one a line: reset "
      "gateway, reset target, reset both, status, line (the PC line since the last line: bytes, busy time, the PC "
      "program's turnaround), quit (EOF does not stop it). Runs until quit, Ctrl-C, SIGINT, "
      "SIGTERM or --seconds. Exit status: 0 clean; 2 bad options or images; 3 a core locked up; 4 a firmware error; "
      "5 an emulator gap (something not modelled); 6 an image that looks loaded into the wrong chip.");
  // Not marked required, since a kept flash can take its place. A command line with neither
  // therefore parses, and the decision is left to runBench.
  cmd->add_option("--target", opts->target,
                  "Intel HEX provisioning image of the target's flash (start-up stage, application, tables, flasher "
                  "store); not needed and ignored when --state DIR already holds target-flash.bin");
  cmd->add_option("--gateway", opts->gateway, "Intel HEX image of the gateway (Ostrel at 0x10001000)")->required();
  cmd->add_option("--state", opts->stateDir,
                  "keep the target's flash in DIR/target-flash.bin (raw image from 0x10000000): loaded at start if "
                  "present, rewritten after every flash operation and at exit, so a second run continues");
  // Without the option the input is 2048, the middle of the range.
  cmd->add_option("--adc", opts->adc, "the target's analog input, 0..4095 (running-light speed)")
      ->check(CLI::Range(0, 4095));
  cmd->add_option("--vcd", opts->vcd,
                  "write a VCD trace (pins and link bytes of both chips, the target's running image and flash "
                  "erase/program busy) as the run goes: flushed every virtual second, at every power cut and at the "
                  "stop; `xmc-twin plot FILE` draws it");
  // type_name only changes the placeholder in the help text, from CLI11's TEXT to FILE.
  cmd->add_option("--trace-io", opts->traceIo,
                  "write one line per peripheral register access of either chip to FILE, named by the chip model: "
                  "'SECONDS CHIP R|W REGISTER ADDRESS = VALUE' (e.g. '0.012345 target W USIC0_CH1.TBUF00 0x48000280 = "
                  "0x000000aa'; VALUE has two digits per byte accessed). A debugger's accesses end in '(debugger)'. "
                  "An idle loop that polls a register is fast-forwarded, so its reads show fewer than on silicon")
      ->type_name("FILE");
  cmd->add_option("--link", opts->link, "keep a symlink to the pty at PATH (replaced atomically, removed at exit)");
  // PositiveNumber refuses 0, which leaves the default of 0 free to mean that no cut was asked
  // for. With 3, the third operation is the one cut, whether it erases or programs.
  cmd->add_option("--power-cut-at-flash-op", opts->cutAtOp,
                  "cut the target's power in its N-th flash operation since the start (page erases, page programs "
                  "and a program routine's erase step each count), print a 'power-cut:' line on stderr and power it "
                  "up again 100 ms (virtual) later")
      ->check(CLI::PositiveNumber);
  // With 16, a cut program operation leaves the first 16 bytes of the page new and the rest old.
  // The value is accepted without --power-cut-at-flash-op as well.
  cmd->add_option("--power-cut-tear", opts->tearBytes,
                  "bytes of the page a cut operation leaves done: the first BYTES written (program) or erased "
                  "(erase), the rest as before (default 128)")
      ->check(CLI::Range(0, 256));
  cmd->add_flag("--status", opts->status, "print a status line on stderr every second");
  // The exclamation mark makes --no-realtime store false in the same field. The field starts as
  // true, so --realtime alone merely states the default.
  cmd->add_flag("--realtime,!--no-realtime", opts->realtime,
                "hold virtual time to wall time (default), or run as fast as possible");
  // The default of 0 stands for no limit.
  cmd->add_option("--seconds", opts->seconds,
                  "stop after this much virtual time and report (default: run until stopped)");
  // The target is a vector, so repeating the option adds an entry instead of replacing the first.
  // Entries stay plain text here: the form CHIP:PORT is not checked while parsing.
  cmd->add_option("--gdb", opts->gdb,
                  "serve GDB's remote protocol for one chip on a loopback TCP port, as CHIP:PORT (target:3333, "
                  "gateway:3334; port 0: any free one, printed); repeat for the other chip. While GDB holds a chip "
                  "stopped, the whole bench stands still (both chips, virtual time, the pty's bytes). A lock-up of a chip "
                  "with GDB attached is a stop (SIGSEGV) rather than the end, also when GDB attaches after it; continuing "
                  "into it or detaching ends the bench (exit 3). GDB's load writes the program's flash sections into "
                  "the chip's flash (kept with --state, as an update would). GDB's kill ends the whole bench (both "
                  "chips, exit 0, as quit does); detach leaves it running");
  cmd->add_flag("--gdb-wait", opts->gdbWait, "with --gdb: the chips start only when every GDB continues");
  cmd->callback([opts, &exitCode] {
    // The run command looks for a negative port at this point; here an empty list is what shows
    // that --gdb is absent.
    if (opts->gdbWait && opts->gdb.empty()) throw CLI::ValidationError("--gdb-wait needs --gdb CHIP:PORT");
    exitCode = runBench(*opts);
  });
}

void registerStateCommands(CLI::App& app, int& exitCode) {
  // One struct serves both subcommands, but each gets its own instance below, so the two sets of
  // options share no storage. The flash command leaves hex unused.
  struct Opts { std::string dir, hex; };
  auto o = std::make_shared<Opts>();
  CLI::App* v = app.add_subcommand(
      "verify", "Compare the kept target flash (DIR/target-flash.bin) with an Intel HEX image. Exit 0 when every "
                "byte of the image matches, 1 with the first differing address and the count, 2 on a bad file.");
  v->add_option("--state", o->dir, "the bench's state directory")->required();
  // A name without dashes makes this a positional argument: "verify --state DIR image.hex".
  v->add_option("image", o->hex, "Intel HEX image")->required();
  v->callback([o, &exitCode] { exitCode = verify(o->dir, o->hex); });
  auto m = std::make_shared<Opts>();
  CLI::App* f = app.add_subcommand(
      "flash", "Show the kept target flash as the target sees it: each area, the headers, the status byte and "
               "records, and which partition the start-up stage would start and why.");
  f->add_option("--state", m->dir, "the bench's state directory")->required();
  f->callback([m, &exitCode] { exitCode = flashMap(m->dir); });
}

void registerPlotCommand(CLI::App& app, int& exitCode) {
  auto* cmd = app.add_subcommand(
      "plot",
      "Draw a bench's VCD (xmc-twin bench --vcd) as an SVG: the PC line both ways, the SPI link, the target's "
      "running image and its flash erases and programs over time in seconds. Exit 1 when the input cannot be "
      "plotted (missing, not a VCD, no known signals), 2 for usage.");
  // Three separate strings instead of a struct, each owned jointly with the callback, which runs
  // after this function has returned.
  auto in = std::make_shared<std::string>();
  auto out = std::make_shared<std::string>();
  auto title = std::make_shared<std::string>();
  // There is no ExistingFile check, so a missing trace is reported by plot itself with status 1,
  // as the help promises, and not as a usage error.
  cmd->add_option("trace", *in, "VCD file written by xmc-twin bench --vcd")->required();
  // Left empty when not given; plot then turns "run.vcd" into "run.svg".
  cmd->add_option("-o,--output", *out, "SVG file to write (default: the trace's name with .svg)");
  cmd->add_option("--title", *title,
                  "the picture's title (default: the updates found, each with its partition, image and outcome)");
  // plot takes the output name by value and may rewrite it, which leaves the string held here
  // unchanged.
  cmd->callback([in, out, title, &exitCode] { exitCode = plot(*in, *out, *title); });
}

}  // namespace
}  // namespace twin::app

int main(int argc, char** argv) {
  CLI::App app{"xmc-twin: emulator of XMC1300 chips running real firmware images"};
  // Exactly one subcommand: a bare "xmc-twin" is a parse error and ends with the general help and
  // status 2.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("xmc-twin ") + XMC_TWIN_VERSION);
  // Must outlive app.parse, as every callback keeps a reference to it.
  int exitCode = 0;
  twin::app::registerRunCommand(app, exitCode);
  twin::app::registerBenchCommand(app, exitCode);
  twin::app::registerStateCommands(app, exitCode);
  twin::app::registerPlotCommand(app, exitCode);
  try {
    // The chosen subcommand's callback runs inside this call, so the whole bench or program run
    // happens here, and its option errors arrive in the handlers below.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // The help and version requests derive from CLI::ParseError, so their handlers must stand
    // before the general one, or --help would end as an error with status 2. app.exit prints the
    // text and returns 0.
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
    // Without arguments get_subcommands lists those found on the command line. The loop keeps the
    // last of them; if none was recognised, sub remains the app and the general help is shown.
    for (const CLI::App* s : app.get_subcommands()) sub = s;
    std::cerr << sub->help();
    // Returned directly because app.exit would give CLI11's own error codes, while the help texts
    // name 2 for bad usage.
    return 2;
  }
  return exitCode;
}
