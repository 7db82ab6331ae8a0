// xmc-twin bench: runs the gateway and the target with the PC link on a
// pseudo-terminal until `quit` on stdin, a signal or --seconds, keeping the
// target's flash in a state directory if asked. Ends with a non-zero status
// and the reason when a chip locks up, the firmware makes an error the model
// catches, the model meets something it does not model, or an image looks
// loaded into the wrong chip.
#include "commands.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "files.h"
#include "twin/bench/areas.h"
#include "twin/bench/bench.h"
#include "twin/gdb/server.h"

namespace twin::app {
namespace {

std::atomic<bool> gStop{false};
extern "C" void onStopSignal(int) { gStop = true; }

// Exit statuses of a bench run (2: bad options or images, before the run); named apart from
// run's (commands.h), whose lock-up status differs.
constexpr int kBenchExitLockup = 3, kBenchExitFirmwareError = 4, kBenchExitEmulatorGap = 5, kBenchExitMisplacedImage = 6;
constexpr xmc1300::Ps kRestoreAfterCut = 100 * xmc1300::kPsPerMs;

constexpr const char* kStateFile = "target-flash.bin";

// Writes the flash image to a new file beside its final name and renames it,
// so a killed bench never leaves a half-written file.
bool saveFlash(const StateDir& dir, const std::vector<uint8_t>& flash, std::string& error) {
  return dir.write(kStateFile, std::string(flash.begin(), flash.end()), error);
}

// The saves after flash operations, off the bench's thread: a save writes and
// renames a 200 KB file, up to a millisecond or more on a busy disk, which
// would stall the emulation and every byte then due on the pty (a page's reply
// comes just before its program). The bench's side only copies the page a
// ROM routine changed into a shadow of the flash (a whole copy takes about
// 0.1 ms: a change without a page, as GDB's load, copies it all); the writer
// takes the newest shadow. stop() writes what is still pending and ends the
// thread, before the bench's last (whole) save.
class StateSaver {
 public:
  StateSaver(const StateDir& dir, const std::vector<uint8_t>& flash)
      : dir_(dir), shadow_(flash.begin(), flash.end()), thread_([this] { run(); }) {}
  ~StateSaver() { stop(); }
  void changed(const std::vector<uint8_t>& flash, const xmc1300::FlashOp& op) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const uint64_t at = uint64_t(op.address) - xmc1300::kFlashBase;
      const bool onePage = op.end > op.start && op.address >= xmc1300::kFlashBase && at % xmc1300::kPageSize == 0 &&
                           at + xmc1300::kPageSize <= flash.size() && shadow_.size() == flash.size();
      if (onePage)
        std::copy_n(flash.begin() + long(at), xmc1300::kPageSize, shadow_.begin() + long(at));
      else
        shadow_.assign(flash.begin(), flash.end());
      due_ = true;
    }
    wake_.notify_one();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return due_ || stopping_; });
      if (!due_) return;
      writing_ = shadow_;  // keeps its size: no allocation after the first
      due_ = false;
      lock.unlock();
      std::string e;
      if (!dir_.write(kStateFile, writing_, e)) std::fprintf(stderr, "xmc-twin bench: %s\n", e.c_str());
      lock.lock();
    }
  }

  const StateDir& dir_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string shadow_, writing_;
  bool due_ = false, stopping_ = false;
  std::thread thread_;
};

// --trace-io: one line per peripheral register access of either chip, named
// by the chip model: "12.345678 target W USIC0_CH1.TBUF00 0x48000280 = 0x000000aa".
// A debugger's accesses are marked. Buffered; flushed at the end of the run.
class IoTraceFile : public xmc1300::IoTrace {
 public:
  ~IoTraceFile() override {
    if (f_) std::fclose(f_);
  }
  bool open(const std::string& path, std::string& error) {
    int fd = openOutputStream(path, error);
    if (fd < 0 || !(f_ = fdopen(fd, "w"))) {
      if (fd >= 0) ::close(fd);
      error = "--trace-io " + (fd >= 0 ? path + ": " + std::strerror(errno) : error);
      return false;
    }
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
    return true;
  }
  void access(const xmc1300::Chip& chip, const xmc1300::IoAccess& a) override {
    std::fprintf(f_, "%.6f %s %c %s 0x%08x = 0x%0*x%s\n", double(a.t) / 1e12, chip.name().c_str(), a.write ? 'W' : 'R',
                 a.device->registerName(a.addr).c_str(), a.addr, 2 * int(a.size), a.value,
                 a.debugger ? " (debugger)" : "");
  }
  void flush() {
    if (f_) std::fflush(f_);
  }

 private:
  FILE* f_ = nullptr;
};

bool hasData(const xmc1300::HexImage& img, uint32_t lo, uint32_t hi) {
  for (const auto& [a, d] : img.segments)
    if (a < hi && a + d.size() > lo) return true;
  return false;
}

// Why an image looks wrong for its chip ("" when it looks right). A target
// provisioning image has the start-up stage and more above it (partitions,
// tables, status page, flasher store); the gateway's is one program where
// the target's start-up stage lies.
// `otherChip` is set when the image looks like the other chip's.
std::string targetImageProblem(const xmc1300::HexImage& img, bool* otherChip) {
  using twin::bench::AreaId;
  using twin::bench::targetArea;
  const auto& stageArea = targetArea(AreaId::StartupStage);
  const bool stage = hasData(img, stageArea.base, stageArea.end()), above = hasData(img, stageArea.end(), 0xFFFFFFFF);
  char text[300];
  for (AreaId id : {AreaId::Partition1, AreaId::Partition2}) {
    const auto& p = targetArea(id);
    if (stage || !hasData(img, p.base, p.end())) continue;
    std::snprintf(text, sizeof text,
                  "an application image linked for %s, not a provisioning image (nothing at 0x%08X, where the "
                  "target starts); give the provisioning image (target-provision.hex) as --target",
                  p.name, stageArea.base);
    return text;
  }
  if (!stage) {
    std::snprintf(text, sizeof text, "nothing at 0x%08X, where the target starts", stageArea.base);
    return text;
  }
  if (!above) {
    *otherChip = true;
    std::snprintf(text, sizeof text,
                  "looks like a gateway image: a program at 0x%08X and nothing above 0x%08X (no partition, status "
                  "page or flasher store)",
                  stageArea.base, stageArea.end());
    return text;
  }
  return "";
}

std::string gatewayImageProblem(const xmc1300::HexImage& img, bool* otherChip) {
  // The gateway's program sits where the target's start-up stage does.
  const auto& program = twin::bench::targetArea(twin::bench::AreaId::StartupStage);
  char text[300];
  if (hasData(img, program.end(), 0xFFFFFFFF)) {
    *otherChip = true;
    std::snprintf(text, sizeof text,
                  "looks like a target image: it has data above 0x%08X (partitions, status page or flasher store); "
                  "the gateway runs one program at 0x%08X (gateway-provision.hex)",
                  program.end(), program.base);
    return text;
  }
  if (!hasData(img, program.base, program.end())) {
    std::snprintf(text, sizeof text, "nothing at 0x%08X, where the gateway starts", program.base);
    return text;
  }
  return "";
}

// What a bench's --link points to: its pty.
bool isPtyLink(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 && std::string(buf, size_t(n)).rfind("/dev/pts/", 0) == 0;
}

// A symlink to the pty at a stable path, replaced atomically; only nothing
// or a link a bench made (to a pty) is replaced, never a file or directory.
bool makeLink(const std::string& link, const std::string& pty, std::string& error) {
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && !isPtyLink(link)) {
    error = "--link " + link + ": " +
            (S_ISLNK(st.st_mode) ? std::string("is a symbolic link this program did not make (not to a pty)")
             : S_ISDIR(st.st_mode) ? std::string("is a directory")
                                   : std::string("exists and is not a link") ) +
            "; it is left alone: remove it or give another path";
    return false;
  }
  std::string tmp;
  int rc = -1;
  for (int i = 0; i < 100 && rc != 0; ++i) {
    tmp = link + ".tmp" + std::to_string(getpid()) + "." + std::to_string(i);
    rc = symlink(pty.c_str(), tmp.c_str());  // never replaces anything
    if (rc != 0 && errno != EEXIST) break;
  }
  if (rc != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
    error = "--link " + link + ": cannot make the link to " + pty + ": " + std::strerror(errno);
    if (rc == 0) unlink(tmp.c_str());
    return false;
  }
  return true;
}

void removeLink(const std::string& link, const std::string& pty) {
  // Only our own link: a newer bench may have taken the path over.
  char buf[4096];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && std::string(buf, size_t(n)) == pty) unlink(link.c_str());
}

// Commands on standard input, one a line. EOF or a read error (a background
// job reading its terminal) never stops the bench: a pipe or file at EOF is
// not read again; a terminal is polled again later.
class StdinCommands {
 public:
  // Returns the complete lines read so far.
  std::vector<std::string> poll() {
    std::vector<std::string> lines;
    if (done_) return lines;
    auto t = std::chrono::steady_clock::now();
    if (t < retryAt_) return lines;
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return lines;
    char b[512];
    ssize_t n = read(0, b, sizeof b);
    if (n > 0) {
      buf_.append(b, size_t(n));
    } else if (n == 0 && !isatty(0)) {
      done_ = true;
    } else if (n < 0 && errno == EINTR) {
      return lines;
    } else {
      retryAt_ = t + std::chrono::seconds(1);
    }
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      lines.push_back(buf_.substr(0, nl));
      buf_.erase(0, nl + 1);
    }
    if (done_ && !buf_.empty()) lines.push_back(buf_), buf_.clear();
    return lines;
  }

 private:
  std::string buf_;
  bool done_ = false;
  std::chrono::steady_clock::time_point retryAt_{};
};

// `line`: the PC line since the last `line` (or the start): bytes either way,
// the time the line carried bits in either direction (the wire time the
// programs on both ends could not go below), and the PC program's turnaround
// from the bench's write of the gateway's bytes to its next bytes, per reply.
struct LineMark {
  size_t log = 0, turnarounds = 0;
};

std::string lineFigures(const twin::bench::Bench& bench, LineMark& mark) {
  using twin::bench::LogEntry;
  const auto& log = bench.log();
  unsigned toGateway = 0, toPc = 0;
  std::vector<std::pair<xmc1300::Ps, xmc1300::Ps>> spans;
  for (size_t i = mark.log; i < log.size(); ++i) {
    const LogEntry& e = log[i];
    if (e.kind == LogEntry::SpiFrame) continue;
    (e.kind == LogEntry::PcToGateway ? toGateway : toPc)++;
    spans.emplace_back(e.start, e.end);
  }
  std::sort(spans.begin(), spans.end());
  xmc1300::Ps busy = 0, to = 0;
  for (const auto& [from, until] : spans) {
    const xmc1300::Ps begin = std::max(from, to);
    if (until > begin) busy += until - begin;
    to = std::max(to, until);
  }
  const auto& all = bench.ptyTurnaround().us;
  std::vector<uint32_t> us(all.begin() + long(std::min(mark.turnarounds, all.size())), all.end());
  mark = {log.size(), all.size()};
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us.empty() ? 0.0 : us[size_t(q * double(us.size() - 1))] / 1000.0; };
  char b[256];
  std::snprintf(b, sizeof b,
                "line: pc>gw %u gw>pc %u busy %.3f ms; turnaround %zu replies, median %.3f ms, 90%% %.3f ms, "
                "longest %.3f ms",
                toGateway, toPc, double(busy) / double(xmc1300::kPsPerMs), us.size(), at(0.5), at(0.9), at(1.0));
  return b;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

using twin::bench::Chip;

// The bench under GDB: one server per named chip, one clock for both. The
// bench runs only while every server lets it (its GDB continued, or none is
// attached); a stop of any chip holds the whole bench, and the other chips'
// GDBs simply see their chip not move. The bench's thread runs the chips; a
// server's thread reads, writes, steps and resets its chip only while the
// bench is held, and steps and resets (which run events of both chips) under
// chipsMutex, as does the bench's thread for what it does while held.
class BenchGdb {
 public:
  class Session final : public gdb::Target, public gdb::Machine {
   public:
    Session(BenchGdb& owner, Chip& chip) : owner_(owner), chip_(chip) {}
    core::Cpu& cpu() override { return chip_.cpu(); }
    core::StopReason step() override {
      std::lock_guard<std::mutex> lock(owner_.chipsMutex);
      chip_.diag().debugger = false;  // the firmware's own accesses count
      core::StopReason r = owner_.bench_.debugStep(chip_);
      chip_.diag().debugger = true;
      return r;
    }
    std::string memoryMap() override {
      using A = gdb::MemoryArea;
      // Flash and ROM read-only: GDB then sets hardware breakpoints there.
      return gdb::memoryMapXml({{A::Type::Rom, xmc1300::kRomBase, xmc1300::kRomSize},
                                {A::Type::Flash, xmc1300::kFlashBase, chip_.flashEnd() - xmc1300::kFlashBase,
                                 xmc1300::kPageSize},
                                {A::Type::Ram, xmc1300::kSramBase, xmc1300::kSramSize},
                                {A::Type::Ram, 0x40000000, 0x20000000},    // peripherals
                                {A::Type::Ram, 0xE000E000, 0x1000}});      // the core's SCS
    }
    std::string reset(bool halt) override {
      std::lock_guard<std::mutex> lock(owner_.chipsMutex);
      chip_.diag().debugger = false;
      chip_.systemReset();
      chip_.diag().debugger = true;
      char buf[160];
      std::snprintf(buf, sizeof buf, "%s reset: pc 0x%08" PRIx32 ", sp 0x%08" PRIx32 "%s", chip_.name().c_str(),
                    chip_.cpu().reg(15), chip_.cpu().reg(13),
                    halt ? ", stopped there" : "; it starts again at the next continue");
      return buf;
    }
    // GDB's load: erases and writes gathered, then placed in the chip's flash
    // at vFlashDone, and told as one flash change (so --state keeps it).
    bool supportsFlash() const override { return true; }
    std::string flashErase(uint32_t addr, uint32_t len) override {
      if (!inFlash(addr, len) || addr % xmc1300::kPageSize || len % xmc1300::kPageSize)
        return "erase of " + range(addr, len) + ": not whole pages of the flash";
      pending_.push_back({addr, std::vector<uint8_t>(len, chip_.params().erasedValue)});
      return "";
    }
    std::string flashWrite(uint32_t addr, const std::vector<uint8_t>& data) override {
      if (!inFlash(addr, uint32_t(data.size()))) return "write of " + range(addr, uint32_t(data.size())) + ": not in the flash";
      pending_.push_back({addr, data});
      return "";
    }
    std::string flashDone() override {
      std::lock_guard<std::mutex> lock(owner_.chipsMutex);
      uint32_t lo = 0xFFFFFFFF, hi = 0;
      for (const auto& [addr, data] : pending_) {
        chip_.loadFlash(addr, data.data(), data.size());
        lo = std::min(lo, addr), hi = std::max(hi, addr + uint32_t(data.size()));
      }
      if (!pending_.empty()) {
        std::fprintf(stderr, "xmc-twin bench: %s: GDB loaded 0x%08" PRIx32 "..0x%08" PRIx32 " into the flash\n",
                     chip_.name().c_str(), lo, hi);
        xmc1300::FlashOp op{xmc1300::FlashOp::Program, lo, 0, owner_.bench_.now(), owner_.bench_.now()};
        if (chip_.onFlashChanged) chip_.onFlashChanged(op);
      }
      pending_.clear();
      return "";
    }
    void resumeAll() override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      go = true;
      haltAsked = false;
      owner_.cv_.notify_all();
    }
    void haltAll() override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      if (!go) return;
      haltAsked = true;
      owner_.bench_.requestDebugHalt();
      owner_.cv_.notify_all();
    }
    void kill() override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.killed_ = true;
      owner_.cv_.notify_all();
    }

    bool inFlash(uint32_t addr, uint32_t len) const {
      return addr >= xmc1300::kFlashBase && uint64_t{addr} + len <= chip_.flashEnd();
    }
    static std::string range(uint32_t addr, uint32_t len) {
      char b[48];
      std::snprintf(b, sizeof b, "0x%08" PRIx32 "..0x%08" PRIx64, addr, uint64_t{addr} + len);
      return b;
    }

    BenchGdb& owner_;
    Chip& chip_;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pending_;  // GDB's load, in order
    std::unique_ptr<gdb::Server> server;
    int port = 0;
    bool go = false, haltAsked = false;  // under owner_.mutex_
    bool lockupShown = false;            // a lock-up went to GDB as a stop, at chip resets() lockupResets
    unsigned lockupResets = 0;
  };

  explicit BenchGdb(bench::Bench& b) : bench_(b) {}
  ~BenchGdb() { shutdown(); }

  bool add(const std::string& arg, std::string& error) {
    size_t colon = arg.find(':');
    std::string name = arg.substr(0, colon);
    Chip* chip = name == "target" ? &bench_.target() : name == "gateway" ? &bench_.gateway() : nullptr;
    char* end = nullptr;
    long port = colon == std::string::npos ? -1 : std::strtol(arg.c_str() + colon + 1, &end, 10);
    if (!chip || port < 0 || port > 65535 || !end || *end) {
      error = "--gdb " + arg + ": expected CHIP:PORT with CHIP target or gateway and PORT 0..65535 (0: any free one)";
      return false;
    }
    for (const auto& s : sessions_)
      if (&s->chip_ == chip) {
        error = "--gdb " + arg + ": the " + name + " has a GDB server already";
        return false;
      }
    sessions_.push_back(std::make_unique<Session>(*this, *chip));
    sessions_.back()->port = int(port);
    return true;
  }
  bool empty() const { return sessions_.empty(); }

  // Starts the servers; with wait the bench is held until every GDB continues.
  bool start(bool wait, std::string& error) {
    for (auto& s : sessions_) {
      gdb::Server::Options so;
      so.port = uint16_t(s->port);
      std::string chip = s->chip_.name();
      so.log = [chip](const std::string& line) {
        std::fprintf(stderr, "xmc-twin bench: %s: %s\n", chip.c_str(), line.c_str());
      };
      s->go = !wait;
      s->server = std::make_unique<gdb::Server>(*s, *s, so);
      if (!s->server->start(!wait, error)) {
        error = "GDB server for the " + chip + ": " + error;
        return false;
      }
      std::fprintf(stderr, "xmc-twin bench: GDB server for the %s listening on 127.0.0.1:%u%s\n", chip.c_str(),
                   s->server->port(), wait ? "; the bench starts when every GDB continues" : "");
      std::fprintf(stderr, "xmc-twin bench:   gdb-multiarch -ex 'target remote :%u' <the %s's .elf>\n",
                   s->server->port(), chip.c_str());
    }
    held_ = wait;
    if (held_) hold();
    return true;
  }

  // Bench thread, between slices: reports the stops that happened (each to
  // its chip's server, once per resume) and says whether the bench may run.
  bool runnable() {
    std::vector<std::pair<Session*, gdb::StopInfo>> stops;
    bool run;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& s : sessions_)
        if (s->go && s->haltAsked) {
          gdb::StopInfo i;
          i.signal = 2;
          i.event.kind = core::DebugEvent::Kind::HaltRequest;
          i.event.address = s->chip_.cpu().reg(15);
          if (s->chip_.state() == Chip::State::LockedUp) {
            // Halted in a lock-up (a GDB attaching to it, say): the lock-up is the stop.
            i.signal = 11;
            i.event.kind = core::DebugEvent::Kind::None;
            s->lockupShown = true;
            s->lockupResets = s->chip_.resets();
            std::fprintf(stderr,
                         "xmc-twin bench: %s: core locked up at PC 0x%08" PRIx32 "; stopped for GDB (SIGSEGV)\n",
                         s->chip_.name().c_str(), i.event.address);
          }
          s->go = s->haltAsked = false;
          stops.push_back({s.get(), i});
        }
      if (bench_.debugStopped() && !stopTaken_) {
        stopTaken_ = true;
        for (auto& s : sessions_)
          if (s->go && s->chip_.debugHalted()) {
            s->go = false;
            stops.push_back({s.get(), gdb::stopInfoFor(s->chip_.cpu(), core::StopReason::Halted)});
          }
      }
      run = !killed_;
      for (auto& s : sessions_) run = run && s->go;
      if (run && (held_ || bench_.debugStopped())) {
        held_ = false;
        stopTaken_ = false;
        for (auto& s : sessions_) s->chip_.diag().debugger = false;
        bench_.resumeFromDebug();  // also drops a halt request that came too late
      } else if (!run && !held_) {
        hold();
      }
    }
    for (auto& [s, info] : stops) s->server->stopped(info);
    return run;
  }
  // Bench thread, held: waits a little for a GDB to change something.
  void waitHeld(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, d);
  }
  bool killed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return killed_;
  }
  // Bench thread: the chip is locked up. With a GDB attached to it, the
  // lock-up is a stop (SIGSEGV, registers as they were) rather than the end:
  // true while GDB holds it there. Once GDB continues or detaches with the
  // chip still locked up, false: the bench ends as without GDB. A reset
  // (monitor reset) makes a later lock-up a new stop.
  bool stopAtLockup(Chip& chip) {
    Session* hit = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& s : sessions_) {
        if (&s->chip_ != &chip) continue;
        if (s->lockupShown && s->lockupResets == chip.resets()) return !s->go;  // shown: held until GDB goes on
        if (!s->go || !s->server || !s->server->attached()) return false;
        s->lockupShown = true;
        s->lockupResets = chip.resets();
        s->go = false;
        if (!held_) hold();
        hit = s.get();
      }
    }
    if (!hit) return false;
    std::fprintf(stderr,
                 "xmc-twin bench: %s: core locked up at PC 0x%08" PRIx32
                 "; stopped for GDB (SIGSEGV): read the registers there; continue or detach ends the bench, "
                 "'monitor reset' starts the chip again\n",
                 chip.name().c_str(), chip.cpu().reg(15));
    gdb::StopInfo i;
    i.signal = 11;
    i.event.address = chip.cpu().reg(15);
    hit->server->stopped(i);
    return true;
  }
  void shutdown() {
    runnable();  // answers a halt a server may be waiting for
    for (auto& s : sessions_)
      if (s->server) s->server->shutdown();
  }

  std::mutex chipsMutex;

 private:
  void hold() {
    held_ = true;
    bench_.holdForDebug();
    for (auto& s : sessions_) s->chip_.diag().debugger = true;
  }

  bench::Bench& bench_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false, stopTaken_ = false, killed_ = false;
};

}  // namespace

int runBench(const BenchCliOptions& o) {
  // Before the bench: the chips hold a pointer to it until they are gone.
  IoTraceFile ioTrace;
  using namespace twin::bench;
  BenchOptions bo;
  bo.diagToStderr = true;
  bo.adc = uint16_t(o.adc);
  bo.targetParams.powerCutTearBytes = o.tearBytes;
  Bench bench(bo);
  std::string error;
  // Images that look loaded into the wrong chip: warned at the start, and the
  // run ends non-zero (the firmware may well run on, doing the wrong thing).
  std::vector<std::string> misplaced;
  int otherChips = 0;  // images that look like the other chip's
  auto loadChecked = [&](Chip& chip, const std::string& path, const char* what,
                         std::string (*problem)(const xmc1300::HexImage&, bool*)) {
    xmc1300::HexImage img;
    if (!readHexInput(path, img, error) || !bench.loadImage(chip, img, error)) {
      std::fprintf(stderr, "xmc-twin bench: %s image: %s\n", what, error.c_str());
      return false;
    }
    bool otherChip = false;
    std::string why = problem(img, &otherChip);
    if (!why.empty()) misplaced.push_back(std::string("--") + what + " " + path + ": " + why);
    otherChips += otherChip ? 1 : 0;
    return true;
  };
  if (!loadChecked(bench.gateway(), o.gateway, "gateway", gatewayImageProblem)) return 2;
  StateDir state;
  std::unique_ptr<StateSaver> saver;  // after a flash operation (the first and the last save are here)
  const bool keepState = !o.stateDir.empty();
  bool fromState = false;
  if (keepState) {
    if (!state.open(o.stateDir, true, error)) {
      std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
      return 2;
    }
    std::vector<uint8_t>& flash = bench.target().flash();
    std::string data;
    if (state.read(kStateFile, flash.size(), data, error)) {
      flash.assign(data.begin(), data.end());
      fromState = true;
      std::fprintf(stderr, "xmc-twin bench: target flash loaded from %s/%s (--target not used)\n",
                   o.stateDir.c_str(), kStateFile);
    } else if (!error.empty()) {
      std::fprintf(stderr, "xmc-twin bench: %s (the target's flash is %zu bytes)\n", error.c_str(), flash.size());
      return 2;
    }
  }
  if (!fromState) {
    if (o.target.empty()) {
      std::fprintf(stderr, "xmc-twin bench: --target is required (no saved flash state to continue from)\n");
      return 2;
    }
    if (!loadChecked(bench.target(), o.target, "target", targetImageProblem)) return 2;
  }
  if (otherChips == 2)
    misplaced.insert(misplaced.begin(), "the two images look swapped: give the gateway image as --gateway and the "
                                        "target's provisioning image as --target");
  for (const auto& m : misplaced) std::fprintf(stderr, "xmc-twin bench: warning: %s\n", m.c_str());
  if (keepState) {
    if (!saveFlash(state, bench.target().flash(), error)) {
      std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
      return 2;
    }
    saver = std::make_unique<StateSaver>(state, bench.target().flash());
    bench.target().onFlashChanged = [&bench, &saver](const xmc1300::FlashOp& op) {
      saver->changed(bench.target().flash(), op);
    };
  }
  if (!o.vcd.empty() && !bench.streamVcd(o.vcd, error)) {
    std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
    return 2;
  }
  if (!o.traceIo.empty()) {
    if (!ioTrace.open(o.traceIo, error)) {
      std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
      return 2;
    }
    bench.gateway().setIoTrace(&ioTrace);
    bench.target().setIoTrace(&ioTrace);
  }
  if (o.cutAtOp) bench.cutTargetPowerAtFlashOp(o.cutAtOp, kRestoreAfterCut);
  bench.onPowerCut = [](const xmc1300::PowerCut& c) {
    bool erase = c.step == xmc1300::FlashOp::Erase;
    std::fprintf(stderr,
                 "power-cut: target flash operation %llu (%s of page 0x%08X) at t=%.6fs: %u of 256 bytes %s; power "
                 "returns in 100 ms\n",
                 (unsigned long long)c.op, erase ? "erase" : "program", c.address, double(c.at) / 1e12, c.bytesDone,
                 erase ? "erased, the rest as before" : "written");
  };
  bench.powerOn();
  // The GDB servers listen before the pty is announced: a taken port ends the
  // bench before anyone opens the pty.
  BenchGdb debug(bench);
  for (const std::string& arg : o.gdb)
    if (!debug.add(arg, error)) {
      std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
      return 2;
    }
  if (!debug.empty() && !debug.start(o.gdbWait, error)) {
    std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
    return 2;
  }
  std::string pty;
  if (!bench.openPty(pty, error)) {
    std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
    return 2;
  }
  if (!o.link.empty() && !makeLink(o.link, pty, error)) {
    std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
    return 2;
  }
  std::printf("pty: %s\n", pty.c_str());
  std::fflush(stdout);

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // A background job that reads its terminal would be stopped; with SIGTTIN
  // ignored the read fails instead and is tried again later.
  signal(SIGTTIN, SIG_IGN);

  auto lastStatus = std::chrono::steady_clock::now();
  const Ps limit = o.seconds > 0 ? Ps(o.seconds * 1e12) : xmc1300::kNever;
  StdinCommands commands;
  LineMark lineMark;
  bool quit = false;
  int failure = 0;
  std::string reason;
  size_t semihosted[2] = {0, 0};
  struct Forgiven { unsigned errors = 0; size_t messages = 0; } forgiven[2];
  while (!gStop && !quit && bench.now() < limit) {
    // Held by a debugger: time stands; the pty's output still drains and
    // the commands are still read (under the chips' lock, as a GDB may be
    // stepping one).
    std::unique_lock<std::mutex> chips(debug.chipsMutex, std::defer_lock);
    if (!debug.empty() && !debug.runnable()) {
      if (debug.killed()) {
        std::fprintf(stderr, "xmc-twin bench: killed from GDB\n");
        break;
      }
      debug.waitHeld(std::chrono::milliseconds(20));
      chips.lock();
    }
    bench.servicePty(o.realtime);
    // Semihosting output of either chip goes to the console, GDB or not.
    Chip* chipList[2] = {&bench.gateway(), &bench.target()};
    for (int i = 0; i < 2; ++i) {
      const std::string& out = chipList[i]->semihostOutput();
      if (out.size() > semihosted[i]) {
        std::fwrite(out.data() + semihosted[i], 1, out.size() - semihosted[i], stdout);
        std::fflush(stdout);
        semihosted[i] = out.size();
      }
    }
    for (const std::string& raw : commands.poll()) {
      std::string cmd = trim(raw);
      if (cmd.empty()) continue;
      if (cmd == "quit") {
        quit = true;
      } else if (cmd == "reset gateway" || cmd == "reset target" || cmd == "reset both") {
        if (cmd != "reset target") bench.gateway().systemReset();
        if (cmd != "reset gateway") bench.target().systemReset();
        std::printf("%s done at t=%.6fs\n", cmd.c_str(), double(bench.now()) / 1e12);
      } else if (cmd == "status") {
        std::printf("%s flash-ops %llu\n", bench.statusLine().c_str(), (unsigned long long)bench.targetFlashOps());
      } else if (cmd == "line") {
        std::printf("%s\n", lineFigures(bench, lineMark).c_str());
      } else {
        std::fprintf(stderr,
                     "xmc-twin bench: unknown command '%s' (commands: reset gateway, reset target, reset both, "
                     "status, line, quit)\n",
                     cmd.c_str());
      }
      std::fflush(stdout);
    }
    if (o.status) {
      auto t = std::chrono::steady_clock::now();
      if (t - lastStatus >= std::chrono::seconds(1)) {
        lastStatus = t;
        std::fprintf(stderr, "%s\n", bench.statusLine().c_str());
      }
    }
    // Stop at the first failure: what follows it would only blur the cause.
    // The first message says what it was (a lock-up usually follows a
    // firmware error; the error is the cause).
    // Under GDB a lock-up is a stop first (BenchGdb::stopAtLockup); what it
    // reported is then forgiven if GDB starts the chip again.
    for (int i = 0; i < 2 && !failure; ++i) {
      Chip* c = chipList[i];
      // A lock-up the running watchdog will end (a trial image that crashed) is not the end.
      bool locked = c->state() == Chip::State::LockedUp && !c->lockupEndsInReset();
      if (!locked && c->diag().firmwareErrors <= forgiven[i].errors && !c->diag().gaps) continue;
      if (locked && !debug.empty() && debug.stopAtLockup(*c)) {
        forgiven[i] = {c->diag().firmwareErrors, c->diag().messages.size()};
        continue;
      }
      const auto& m = c->diag().messages;
      size_t from = std::min(forgiven[i].messages, m.size());
      std::string first = m.size() > from ? m[from] : !m.empty() ? m.back() : std::string("see the messages above");
      const auto& kinds = c->diag().kinds;
      const size_t at = m.size() > from ? from : m.size() - (m.empty() ? 0 : 1);
      using Kind = xmc1300::Diag::Kind;
      const Kind kind = at < kinds.size() ? kinds[at] : Kind::FirmwareError;
      failure = kind == Kind::Gap ? kBenchExitEmulatorGap : kind == Kind::Lockup ? kBenchExitLockup : kBenchExitFirmwareError;
      reason = first.find(c->name() + ":") == std::string::npos ? c->name() + ": " + first : first;
    }
    if (failure) break;
  }
  debug.shutdown();
  int rc = failure;
  if (!rc && !misplaced.empty()) {
    rc = kBenchExitMisplacedImage;
    reason = misplaced.front();
  }
  if (saver) saver->stop();
  if (keepState && !saveFlash(state, bench.target().flash(), error)) {
    std::fprintf(stderr, "xmc-twin bench: %s\n", error.c_str());
    if (!rc) rc = 1, reason = error;
  }
  bench.flushVcd();
  ioTrace.flush();
  if (!o.link.empty()) removeLink(o.link, pty);
  std::fprintf(stderr, "xmc-twin bench: stopped: %s\n", bench.statusLine().c_str());
  // Scripts grep the log for "emulator gap" and "firmware error": name them only when there are some.
  std::string diag = bench.emulatorGaps() || bench.firmwareErrors()
                         ? std::to_string(bench.emulatorGaps()) + " emulator gap(s), " +
                               std::to_string(bench.firmwareErrors()) + " firmware error(s)"
                         : "no gaps or errors";
  std::fprintf(stderr, "xmc-twin bench: %llu target flash operation(s), %zu power cut(s), %s\n",
               (unsigned long long)bench.targetFlashOps(), bench.powerCuts().size(), diag.c_str());
  if (rc) std::fprintf(stderr, "xmc-twin bench: FAILED (exit %d): %s\n", rc, reason.c_str());
  return rc;
}

}  // namespace twin::app
