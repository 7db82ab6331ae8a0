// xmc-twin run: one bare Cortex-M0 running an ELF program with semihosting.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "commands.h"
#include "twin/core/bare_machine.h"

namespace twin::app {

namespace {

struct RunOptions {
  std::string elf;
  uint64_t maxCycles = 1'000'000'000;
  bool fastForward = false;
};

int runElf(const RunOptions& o) {
  core::ElfImage image;
  std::string error;
  if (!core::loadElfFile(o.elf, image, error)) {
    std::fprintf(stderr, "xmc-twin run: %s\n", error.c_str());
    return kExitLoadError;
  }
  core::BareMachine machine;
  if (!machine.load(image, error)) {
    std::fprintf(stderr, "xmc-twin run: %s: %s\n", o.elf.c_str(), error.c_str());
    return kExitLoadError;
  }
  core::Cpu& cpu = machine.cpu();
  cpu.setFastForward(o.fastForward);
  cpu.enableSemihosting([](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  });
  uint64_t budget = o.maxCycles;
  core::StopReason why = cpu.run(cpu.cycles() + budget);
  auto where = [&] {
    std::fprintf(stderr, "  at cycle %" PRIu64 ", pc 0x%08" PRIx32 ", xpsr 0x%08" PRIx32 "\n", cpu.cycles(), cpu.reg(15),
                 cpu.xpsr());
  };
  auto busNote = [&] {
    if (cpu.busErrorCount())
      std::fprintf(stderr, "  after %" PRIu64 " refused or unmapped access(es), last at 0x%08" PRIx32 "\n",
                   cpu.busErrorCount(), cpu.lastBusError());
  };
  switch (why) {
    case core::StopReason::Exit:
      return cpu.exitStatus() & 0xFF;
    case core::StopReason::Lockup:
      std::fprintf(stderr, "xmc-twin run: the core locked up (a fault while in HardFault)\n");
      where();
      busNote();
      return cpu.busErrorCount() ? kExitBusErrorHang : kExitLockup;
    case core::StopReason::ResetRequest:
      std::fprintf(stderr, "xmc-twin run: the program requested a system reset; a bare machine stops here\n");
      where();
      return kExitResetRequest;
    case core::StopReason::Halted:
    case core::StopReason::Deadline:
      break;
  }
  std::fprintf(stderr, "xmc-twin run: cycle budget of %" PRIu64 " cycles used up without an exit (raise --max-cycles?)\n",
               budget);
  where();
  busNote();
  return cpu.busErrorCount() ? kExitBusErrorHang : kExitCycleBudget;
}

}  // namespace

void registerRunCommand(CLI::App& app, int& exitCode) {
  auto opts = std::make_shared<RunOptions>();
  CLI::App* run = app.add_subcommand("run", "Run an ELF program on a bare Cortex-M0 with semihosting");
  run->add_option("--elf", opts->elf, "program to run (ELF32 ARM; PT_LOAD segments at their load addresses)")
      ->required()
      ->check(CLI::ExistingFile);
  run->add_option("--max-cycles", opts->maxCycles, "cycle budget")->capture_default_str();
  run->add_flag("--fast-forward", opts->fastForward, "skip idle loops ahead (same results, faster)");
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
      "  125     cycle budget used up");
  run->callback([opts, &exitCode] { exitCode = runElf(*opts); });
}

}  // namespace twin::app
