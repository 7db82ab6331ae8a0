// xmc-twin run: one bare Cortex-M0 running an ELF program with semihosting,
// optionally under GDB (--gdb PORT).
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "commands.h"
#include "files.h"
#include "twin/core/bare_machine.h"
#include "twin/gdb/server.h"

namespace twin::app {

namespace {

// Returned by runUnderGdb when waitForGo() reports a kill; the program's own exit status is not
// used then.
constexpr int kExitKilled = 120;  // GDB's kill

// The bare machine as GDB's target and as the embedder the server drives.
// This thread (main) runs the core in slices; the server's thread only
// flips go_ and asks the core to halt.
class GdbRun final : public gdb::Target, public gdb::Machine {
 public:
  // Keeps a reference, so the machine must outlive this object; runElf owns it on its stack for
  // the whole session.
  explicit GdbRun(core::BareMachine& m) : m_(m) {}
  core::Cpu& cpu() override { return m_.cpu(); }
  core::StopReason step() override { return m_.cpu().step(); }
  std::string memoryMap() override {
    std::vector<gdb::MemoryArea> areas;
    // Each pair is handed on as start and length. Everything is declared as Ram, so GDB changes it
    // with plain memory writes and not with its flash commands.
    for (const auto& r : m_.regions()) areas.push_back({gdb::MemoryArea::Type::Ram, r.first, r.second});
    // GDB by default refuses addresses that a memory map leaves out, so without this entry
    // 0xE000E000 to 0xE000EFFF could not be read from the debugger.
    areas.push_back({gdb::MemoryArea::Type::Ram, 0xE000E000, 0x1000});  // the core's SCS
    return gdb::memoryMapXml(areas);
  }
  // Resets the core at once but leaves go_ alone: halt only selects the wording of the reply, and
  // it takes resumeAll() to set the core going. Registers 15 and 13 are read after the reset, so
  // the text shows the fresh pc and sp.
  std::string reset(bool halt) override {
    m_.cpu().reset();
    char buf[120];
    std::snprintf(buf, sizeof buf, "reset: pc 0x%08" PRIx32 ", sp 0x%08" PRIx32 "%s", m_.cpu().reg(15),
                  m_.cpu().reg(13), halt ? ", stopped there" : "; the program starts again at the next continue");
    return buf;
  }
  // The main thread cannot leave waitForGo() until this lock is released, so the stale halt
  // request is withdrawn before the next slice begins.
  void resumeAll() override {
    std::lock_guard<std::mutex> lock(mutex_);
    m_.cpu().cancelHaltRequest();  // one that came after the core had stopped anyway
    go_ = true;
    cv_.notify_all();
  }
  // Takes no lock and leaves go_ set. The main thread clears go_ itself, through pause(), once
  // cpu.run() has come back with the halt.
  void haltAll() override { m_.cpu().requestHalt(); }
  // Does not stop a slice in progress: the main thread sees killed_ at its next waitForGo(), at
  // most one slice later.
  void kill() override {
    std::lock_guard<std::mutex> lock(mutex_);
    killed_ = true;
    cv_.notify_all();
  }
  // Main thread: false once killed.
  bool waitForGo() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Held by the debugger: waits as long as the person at it takes.
    while (!go_ && !killed_) cv_.wait_for(lock, std::chrono::seconds(1));
    // A kill wins over go_, so a running program ends too when both flags are set.
    return !killed_;
  }
  void pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    go_ = false;
  }
  // Writes go_ without the lock, so it belongs before server.start(), which is where runUnderGdb
  // calls it.
  void setRunning(bool on) { go_ = on; }

 private:
  core::BareMachine& m_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool go_ = false, killed_ = false;
};

// Runs the core on the calling thread until the program exits, GDB kills it, or it locks up with
// no debugger attached. The server's callbacks only change flags in run, which the loop looks at
// between slices.
int runUnderGdb(const RunOptions& o, core::BareMachine& machine) {
  core::Cpu& cpu = machine.cpu();
  GdbRun run(machine);
  gdb::Server::Options so;
  so.port = static_cast<uint16_t>(o.gdbPort);
  so.loopbackOnly = !o.gdbAnyAddress;
  so.log = [](const std::string& line) { std::fprintf(stderr, "xmc-twin run: %s\n", line.c_str()); };
  // run is passed twice, once for each of its two interfaces. It is declared before the server, so
  // it is destroyed after it and the server's references stay good.
  gdb::Server server(run, run, so);
  // Has to precede server.start(), so that the first waitForGo() agrees with the running state the
  // server is told.
  run.setRunning(!o.gdbWait);
  std::string error;
  if (!server.start(!o.gdbWait, error)) {
    std::fprintf(stderr, "xmc-twin run: %s\n", error.c_str());
    return kExitLoadError;
  }
  std::fprintf(stderr, "xmc-twin run: GDB server listening on %s:%u%s\n",
               o.gdbAnyAddress ? "0.0.0.0" : "127.0.0.1", server.port(),
               o.gdbWait ? "; the program starts when GDB continues" : "");
  std::fprintf(stderr, "xmc-twin run:   gdb-multiarch -ex 'target remote :%u' %s\n", server.port(), o.elf.c_str());
  // Slices bound how long a halt request waits (well under a millisecond).
  constexpr uint64_t kSlice = 100000;
  for (;;) {
    if (!run.waitForGo()) return kExitKilled;
    // The deadline is an absolute cycle count: from cycle 250000 the slice ends at 350000.
    // Reaching it is the normal case and just leads back to waitForGo().
    core::StopReason why = cpu.run(cpu.cycles() + kSlice);
    switch (why) {
      case core::StopReason::Deadline: break;
      case core::StopReason::ResetRequest:
        // A bare machine has nothing else to reset: the core starts again.
        std::fprintf(stderr, "xmc-twin run: the program requested a system reset; the core restarts\n");
        // go_ stays set, so the program carries on with the next slice and GDB is not told of a
        // stop.
        cpu.reset();
        break;
      case core::StopReason::Halted:
        // Without a debug event there is nothing to report to GDB, so go_ stays as it is and the
        // loop goes round again.
        if (cpu.debugEvent().kind == core::DebugEvent::Kind::None) break;
        // pause() must come before stopped(): GDB may answer the report with a continue at once,
        // and a later pause() would wipe out the go_ that resumeAll() has just set.
        run.pause();
        server.stopped(gdb::stopInfoFor(cpu, why));
        break;
      case core::StopReason::Lockup:
        // With nobody attached the run ends as it would without GDB. With a debugger the locked-up
        // core is kept, so that its state can be looked at.
        if (!server.attached()) {
          std::fprintf(stderr, "xmc-twin run: the core locked up (a fault while in HardFault) at pc 0x%08" PRIx32 "\n",
                       cpu.reg(15));
          return cpu.busErrorCount() ? kExitBusErrorHang : kExitLockup;
        }
        run.pause();
        server.stopped(gdb::stopInfoFor(cpu, why));
        break;
      case core::StopReason::Exit:
        run.pause();
        server.stopped(gdb::stopInfoFor(cpu, why));
        server.waitDetached(2000);  // GDB reads the exit, then goes
        // Keeps the low eight bits, the part a process can return: 256 becomes 0 and 257 becomes
        // 1.
        return cpu.exitStatus() & 0xFF;
    }
  }
}

}  // namespace

// Loads the ELF into a fresh machine and runs it on this thread. Program output goes to stdout and
// this command's own messages to stderr, so the two can be redirected apart.
int runElf(const RunOptions& o) {
  core::ElfImage image;
  std::string error;
  std::string bytes;
  if (!readInputFile(o.elf, kMaxElfBytes, bytes, error) ||
      !core::parseElf(std::vector<uint8_t>(bytes.begin(), bytes.end()), image, error)) {
    // Puts the path in front only if the message does not start with it already: for a.elf,
    // "a.elf: x" stays as it is and "x" becomes "a.elf: x".
    if (error.rfind(o.elf, 0) != 0) error = o.elf + ": " + error;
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
  // Writes by length, so zero bytes in the text get through, and flushes each time, so output is
  // visible even if the program hangs afterwards.
  cpu.enableSemihosting([](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  });
  // A negative port means no GDB; from here on the run is a single call without slices.
  if (o.gdbPort >= 0) return runUnderGdb(o, machine);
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
      // Refused accesses select the more telling exit code, here and at the end of the cycle
      // budget.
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

}  // namespace twin::app
