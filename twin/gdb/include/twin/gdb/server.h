// A GDB remote-protocol server for one emulated Cortex-M0, to be embedded in
// whatever runs the machine (`xmc-twin run`, later the two-chip bench).
//
// Threads: the server has its own thread for the socket. The embedder's thread
// runs the machine. They meet in three calls:
//   Machine::resumeAll()  server -> embedder: let every chip run (virtual time moves)
//   Machine::haltAll()    server -> embedder: stop every chip soon (GDB's Ctrl-C, an attach)
//   Server::stopped()     embedder -> server: the machine has stopped, and why
// After every resumeAll() the embedder calls stopped() exactly once, when the
// machine has stopped for whatever reason (a halt it was asked for, a
// breakpoint or watchpoint of the debugged chip, the program's exit). While it
// is stopped the server reads and writes the debugged chip directly from its
// own thread and steps it through Target::step(); the embedder must not touch
// the machine until its next resumeAll().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "twin/core/cpu.h"
#include "twin/gdb/packet.h"

namespace twin::gdb {

// One chip as the debugger sees it.
class Target {
 public:
  virtual ~Target() = default;
  // Registers, memory, breakpoints and watchpoints.
  virtual core::Cpu& cpu() = 0;
  // One instruction, with the chip's peripherals kept in step.
  virtual core::StopReason step() = 0;
  // The memory map for GDB (see memoryMapXml()): flash marked as flash makes
  // GDB use hardware breakpoints there.
  virtual std::string memoryMap() = 0;
  // "monitor reset" (halt false) and "monitor reset halt": a system reset
  // while GDB holds the machine stopped. Returns a line for GDB's console.
  virtual std::string reset(bool halt) = 0;
  // GDB's load into flash (vFlashErase, vFlashWrite, vFlashDone), while the
  // machine is stopped. Each returns "" when done, else why not. A target
  // without flash support leaves supportsFlash() false: GDB then hears that
  // the packets are not supported.
  virtual bool supportsFlash() const { return false; }
  virtual std::string flashErase(uint32_t /*addr*/, uint32_t /*len*/) { return "not supported"; }
  virtual std::string flashWrite(uint32_t /*addr*/, const std::vector<uint8_t>& /*data*/) { return "not supported"; }
  virtual std::string flashDone() { return ""; }
};

// The embedder: what runs the whole machine. Called on the server thread.
class Machine {
 public:
  virtual ~Machine() = default;
  virtual void resumeAll() = 0;
  // Must not block; the embedder answers with Server::stopped().
  virtual void haltAll() = 0;
  // GDB's kill: the embedder decides what it means (end the program).
  virtual void kill() {}
};

struct StopInfo {
  bool exited = false;  // the program ended: exitCode; else signal
  int exitCode = 0;
  int signal = 5;       // GDB's numbers: 2 SIGINT (halted), 5 SIGTRAP, 11 SIGSEGV (lock-up)
  core::DebugEvent event;
};
// The stop as GDB should see it after run() or step() returned `reason`.
StopInfo stopInfoFor(core::Cpu& cpu, core::StopReason reason);

struct MemoryArea {
  enum class Type { Ram, Rom, Flash };
  Type type;
  uint32_t start, length;
  uint32_t blockSize = 0;  // flash: erase unit
};
std::string memoryMapXml(const std::vector<MemoryArea>& areas);
// The target description: org.gnu.gdb.arm.m-profile (r0-r12, sp, lr, pc,
// xpsr = registers 0-16) and org.gnu.gdb.arm.m-system (msp, psp, primask,
// control = 17-20).
const std::string& targetXml();

class Server {
 public:
  struct Options {
    uint16_t port = 0;         // 0: any free port (see port())
    bool loopbackOnly = true;  // false: listen on every interface
    std::function<void(const std::string&)> log;  // one line per connection event
  };
  Server(Target& target, Machine& machine, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and starts the thread. machineRunning: whether the embedder's
  // machine is running now (then an attaching GDB halts it first).
  bool start(bool machineRunning, std::string& error);
  void shutdown();
  uint16_t port() const { return port_; }

  // The embedder's report (any thread): see the top of this file.
  void stopped(const StopInfo& info);
  // A GDB is connected now.
  bool attached() const { return attached_; }
  // Waits up to timeoutMs until the last stop reply (an exit) is out and GDB
  // has gone; for an embedder that ends when its program does.
  void waitDetached(int timeoutMs);

  // Without a socket or thread (tests, the fuzzer): GDB's bytes in, on the
  // caller's thread, and what the server answers out, as on the wire. The
  // first call begins a session; stops the embedder reports from inside
  // resumeAll() are answered at once. Not with start().
  std::string exchange(const std::string& fromGdb);

 private:
  void threadMain();
  void serveClient();
  void beginSession();
  // The session's bytes from GDB; false once the session has ended.
  bool feed(const uint8_t* data, size_t n);
  void onPacket(const std::string& p);
  void send(const std::string& payload);
  void sendRaw(const std::string& bytes);
  void reply(const std::string& payload) { send(payload); }
  std::string stopReply(const StopInfo& s) const;
  void resume();
  bool haltAndWait();
  void takeStop(bool report);
  void endSession(bool kill);
  void handleResume(char action, const std::string& args);
  std::string readMemory(const std::string& args);
  std::string monitor(const std::string& hexCommand);
  std::string xfer(const std::string& args);
  std::string point(bool insert, const std::string& args);
  std::string flash(const std::string& packet);
  // Extended mode's kill and run: the chip reset and held, no session ended.
  std::string restart(bool stopReply);
  uint32_t regValue(unsigned n);
  bool setRegValue(unsigned n, uint32_t v);

  Target& target_;
  Machine& machine_;
  Options options_;
  uint16_t port_ = 0;
  int listenFd_ = -1, clientFd_ = -1, wakeRead_ = -1, wakeWrite_ = -1;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> attached_{false};

  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;            // resumeAll() made, stopped() not yet come
  std::optional<StopInfo> pendingStop_;

  // Session state (server thread only).
  PacketReader reader_;
  bool open_ = false;        // a session is on
  std::string* sink_ = nullptr;  // exchange(): where the answers go
  bool began_ = false;       // exchange() began its session
  StopInfo lastStop_;
  bool exited_ = false;
  bool gdbWaiting_ = false;  // GDB resumed and waits for a stop reply
  bool noAck_ = false;
  bool extended_ = false;    // GDB's extended-remote ('!'): kill holds the chip, run restarts it
  std::string lastSent_;
  unsigned resends_ = 0;
};

}  // namespace twin::gdb
