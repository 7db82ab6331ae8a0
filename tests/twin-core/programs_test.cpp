// Compiled Cortex-M0 programs on `xmc-twin run`: exception scenarios against
// QEMU's micro:bit machine (a Cortex-M0 with a working NVIC), C code against
// the same source built for the host, and the runner's exit statuses.
#include <ostream>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Runs emulators and host binaries as shell commands and reduces each run to an exit status and
// its text, which the tests compare. The reference run is checked for success before its text is
// used. A status of -1 means that the command could not be started or did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs a shell command (bounded by `timeout`), capturing stdout.
Outcome capture(const std::string& cmd) {
  Outcome o;
  // Only stdout reaches the pipe; diagnostics on stderr are dropped, so they cannot disturb the
  // comparisons.
  FILE* p = popen(("timeout 60 " + cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  // pclose waits for the command, so the output is complete and the status final.
  int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

std::string program(const std::string& name) { return std::string(TWIN_PROGRAMS_DIR) + "/" + name + ".elf"; }

bool exists(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The cycle limit ends a program that never exits by itself; extra is appended after it as further
// options.
Outcome runOurs(const std::string& elf, const std::string& extra = "") {
  return capture(std::string(XMC_TWIN_BIN) + " run --elf " + elf + " --max-cycles 20000000 " + extra);
}

Outcome runQemu(const std::string& elf, const std::string& tag) {
  std::string out = std::string(TWIN_PROGRAMS_DIR) + "/qemu-" + tag + ".txt";
  // Removes the file of an earlier run, so that a QEMU that fails to start leaves empty output and
  // not old results.
  std::remove(out.c_str());
  Outcome o = capture(std::string("timeout 20 ") + QEMU_ARM + " -M microbit -kernel " + elf +
                      " -display none -chardev file,id=c0,path=" + out +
                      " -semihosting-config enable=on,target=native,chardev=c0 -monitor none -serial none </dev/null");
  // The guest's semihosting text goes to this file and not to stdout, so it replaces what capture
  // collected. Reading is possible only now, after QEMU has exited.
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  o.out = ss.str();
  return o;
}

class ExceptionScenario : public ::testing::TestWithParam<const char*> {};

TEST_P(ExceptionScenario, MatchesQemu) {
  std::string elf = program(std::string("exc_") + GetParam());
  ASSERT_TRUE(exists(elf)) << elf << " not built";
  ASSERT_TRUE(exists(QEMU_ARM)) << QEMU_ARM << " missing: qemu-system-arm is required (scripts/bootstrap.sh installs it)";
  Outcome qemu = runQemu(elf, GetParam());
  Outcome ours = runOurs(elf);
  ASSERT_EQ(qemu.status, 0) << "QEMU did not finish the scenario; its output:\n" << qemu.out;
  // Two empty outputs would compare equal, so the reference must contain something.
  EXPECT_FALSE(qemu.out.empty());
  EXPECT_EQ(ours.status, 0);
  EXPECT_EQ(ours.out, qemu.out);
  // Fast-forward must not change what the program sees.
  Outcome ff = runOurs(elf, "--fast-forward");
  EXPECT_EQ(ff.out, qemu.out);
}

// Each name selects exc_<name>.elf and also names QEMU's output file, qemu-<name>.txt, so
// scenarios do not overwrite each other's results.
INSTANTIATE_TEST_SUITE_P(Core, ExceptionScenario,
                         ::testing::Values("svc", "pendsv", "nested", "tail_chain", "primask", "hardfault_udf",
                                           "hardfault_unaligned", "hardfault_bx_even", "stack_align", "psp_thread", "svc_escalate",
                                           "sleep_wfi", "scb_regs", "system_priorities"));

// Code written into SRAM and then run, patched between runs and rewritten by
// itself: what the core fetches must always be what memory holds.
TEST(CodeWrittenThenRun, MatchesQemu) {
  std::string elf = program("code_in_ram");
  ASSERT_TRUE(exists(elf)) << elf << " not built";
  Outcome qemu = runQemu(elf, "code_in_ram");
  ASSERT_EQ(qemu.status, 0) << "QEMU did not finish; its output:\n" << qemu.out;
  // Checks that the reference really got as far as printing this label before its text is trusted
  // for the comparison.
  EXPECT_NE(qemu.out.find("copied_from_flash="), std::string::npos) << qemu.out;
  Outcome ours = runOurs(elf);
  EXPECT_EQ(ours.status, 0);
  EXPECT_EQ(ours.out, qemu.out);
  Outcome ff = runOurs(elf, "--fast-forward");
  EXPECT_EQ(ff.out, qemu.out);
}

class CompiledProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(CompiledProgram, GivesTheHostResults) {
  std::string elf = program(GetParam());
  ASSERT_TRUE(exists(elf)) << elf << " not built";
  // The host binary is the same program built natively, and its stdout is the expected text.
  Outcome host = capture(std::string(TWIN_PROGRAMS_DIR) + "/twin_core_" + GetParam() + "_host");
  ASSERT_EQ(host.status, 0);
  // A host run that printed next to nothing is no useful reference.
  ASSERT_GT(host.out.size(), 40u);
  Outcome ours = runOurs(elf);
  EXPECT_EQ(ours.status, 0);
  EXPECT_EQ(ours.out, host.out);
}

INSTANTIATE_TEST_SUITE_P(Core, CompiledProgram, ::testing::Values("maths", "algorithms"));

// One way for a run to end: the scenario without its exc_ prefix, the exit status expected from
// the runner, and options for that case alone.
struct Ending {
  const char* scenario;
  int status;
  const char* extra;
  // Names the case in test listings instead of dumping its bytes.
  friend void PrintTo(const Ending& c, std::ostream* os) { *os << c.scenario; }
};

class RunnerEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(RunnerEnding, HasItsOwnStatus) {
  const Ending& e = GetParam();
  std::string elf = program(std::string("exc_") + e.scenario);
  ASSERT_TRUE(exists(elf)) << elf << " not built";
  // Does not use runOurs, which would add its own cycle limit; here a case has a limit only if its
  // extra options set one.
  Outcome o = capture(std::string(XMC_TWIN_BIN) + " run --elf " + elf + " " + e.extra);
  EXPECT_EQ(o.status, e.status) << e.scenario;
}

// The budget case runs with and without fast-forward and must end with 125 both times, so skipped
// idle time still has to respect the limit.
INSTANTIATE_TEST_SUITE_P(Core, RunnerEnding,
                         ::testing::Values(Ending{"runner_status", 7, ""}, Ending{"runner_lockup", 124, ""},
                                           Ending{"runner_bus_error", 123, ""},
                                           Ending{"runner_budget", 125, "--max-cycles 100000"},
                                           Ending{"runner_budget", 125, "--max-cycles 100000 --fast-forward"},
                                           Ending{"runner_reset", 122, ""}),
                         [](const auto& info) {
                           // The index keeps names unique, since runner_budget occurs twice: it
                           // becomes runner_budget_3 and runner_budget_4.
                           return std::string(info.param.scenario) + "_" + std::to_string(info.index);
                         });

TEST(Runner, RefusesWhatIsNotAnElf) {
  std::string bogus = std::string(TWIN_PROGRAMS_DIR) + "/not-an-elf.bin";
  {
    // The inner scope closes the stream, which flushes the text to disk before the runner opens
    // the file.
    std::ofstream f(bogus);
    f << "this is not an ELF file\n";
  }
  Outcome o = capture(std::string(XMC_TWIN_BIN) + " run --elf " + bogus);
  // This status differs from all those in the RunnerEnding cases, so a rejected file cannot be
  // mistaken for a program's ending there.
  EXPECT_EQ(o.status, 121);
}

}  // namespace
