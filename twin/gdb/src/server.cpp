/*
 * Serves one GDB client at a time over TCP, turning remote-protocol packets into calls on the
 * target's core, memory and flash. The server thread accepts a connection, halts the machine if it
 * runs, then passes received bytes through the packet reader to a dispatcher whose answers go back
 * on the same socket. A continue sends no answer at once: the embedder reports the later stop,
 * which is stored under the mutex and announced by a byte in a pipe, so the server's poll wakes
 * and sends the stop reply. The running flag and the pending stop are shared with the embedder and
 * need the mutex. A second entry point feeds the same dispatcher from a string and collects the
 * output, with no socket.
 */
#include "twin/gdb/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "twin/gdb/packet.h"

namespace twin::gdb {

namespace {

constexpr unsigned kRegisters = 21;  // r0-r15, xpsr, msp, psp, primask, control
constexpr int kHaltTimeoutMs = 5000;  // the embedder stops within a run slice
constexpr unsigned kMaxResends = 3;

// Least significant byte first, as GDB expects register values in the target's byte order:
// 0x10001234 becomes "34120010".
std::string hex32le(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  return toHex(b, 4);
}

std::string hexNumber(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// "addr,len" (then end or one of the given characters).
bool parseAddrLen(const std::string& s, size_t& pos, uint64_t& addr, uint64_t& len) {
  // On success pos stands just after the length, and the caller checks what follows. "20000000,10"
  // gives addr 0x20000000 and len 16, as both numbers are hex.
  if (!parseHex(s, pos, addr) || pos >= s.size() || s[pos] != ',') return false;
  ++pos;
  return parseHex(s, pos, len) && addr <= 0xFFFFFFFFu;
}

// A range of the core's 4 GB: worked out in 64 bits, as a range that passes
// the top would wrap round to address 0 in 32.
bool inAddressSpace(uint64_t addr, uint64_t len) { return addr <= 0xFFFFFFFFu && len <= (uint64_t{1} << 32) - addr; }

}  // namespace

// Translates why the core stopped into what GDB can show: an exit code, or a signal number with
// the debug event behind it. Signal 5 is SIGTRAP, 2 is SIGINT and 11 is SIGSEGV.
StopInfo stopInfoFor(core::Cpu& cpu, core::StopReason reason) {
  StopInfo s;
  switch (reason) {
    case core::StopReason::Exit:
      s.exited = true;
      // The W reply carries two hex digits, so only the low byte of the status is kept: 256 is
      // reported as 0.
      s.exitCode = cpu.exitStatus() & 0xFF;
      break;
    case core::StopReason::Lockup: s.signal = 11; break;
    case core::StopReason::Halted:
      s.event = cpu.debugEvent();
      // A halt that GDB or the server asked for shows as an interrupt; breakpoints, watchpoints
      // and other events show as a trap.
      s.signal = s.event.kind == core::DebugEvent::Kind::HaltRequest ? 2 : 5;
      if (s.event.kind == core::DebugEvent::Kind::HaltRequest && cpu.lockedUp()) {
        s.signal = 11;  // halted in a lock-up: that is what GDB should see
        s.event = core::DebugEvent{};
      }
      break;
    case core::StopReason::ResetRequest:
    case core::StopReason::Deadline: s.signal = 5; break;
  }
  return s;
}

std::string memoryMapXml(const std::vector<MemoryArea>& areas) {
  std::string x =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
      "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n<memory-map>\n";
  for (const MemoryArea& a : areas) {
    const char* type = a.type == MemoryArea::Type::Flash ? "flash" : a.type == MemoryArea::Type::Rom ? "rom" : "ram";
    x += std::string("  <memory type=\"") + type + "\" start=\"0x" + hexNumber(a.start) + "\" length=\"0x" +
         hexNumber(a.length) + "\"";
    // GDB needs the block size of flash to work out which blocks to erase before a load; the other
    // types have no such property.
    if (a.type == MemoryArea::Type::Flash)
      x += ">\n    <property name=\"blocksize\">0x" + hexNumber(a.blockSize) + "</property>\n  </memory>\n";
    else
      x += "/>\n";
  }
  return x + "</memory-map>\n";
}

// The regnum values are a contract with regValue(), setRegValue() and the order of the 'g' and 'G'
// packets: regnum 17 is msp here and case 17 there. A register added or moved must change in all
// of them and in kRegisters. The text is built on the first call, and the reference stays valid
// afterwards.
const std::string& targetXml() {
  static const std::string xml = [] {
    std::string x =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (int i = 0; i <= 12; ++i)
      x += "    <reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    x +=
        "    <reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
        "    <reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
        "    <reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
        "    <reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
        "  </feature>\n  <feature name=\"org.gnu.gdb.arm.m-system\">\n"
        "    <reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\"/>\n"
        "    <reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\"/>\n"
        "    <reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
        "    <reg name=\"control\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
        "  </feature>\n</target>\n";
    return x;
  }();
  return xml;
}

Server::Server(Target& target, Machine& machine, Options options)
    : target_(target), machine_(machine), options_(std::move(options)) {}

Server::~Server() { shutdown(); }

bool Server::start(bool machineRunning, std::string& error) {
  // Set without the lock, as the server thread does not exist yet.
  running_ = machineRunning;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    error = std::string("cannot open a socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options_.port);
  a.sin_addr.s_addr = htonl(options_.loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(listenFd_, 1) < 0) {
    error = "cannot listen on TCP port " + std::to_string(options_.port) + ": " + std::strerror(errno) +
            " (is another debugger server using it? choose another with --gdb PORT)";
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // Asks the socket which port it got, since with port 0 the system chooses a free one.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  int p[2];
  // Non-blocking at both ends: the reader can drain the pipe until it is empty, and stopped()
  // cannot hang the embedder on a full one.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) < 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
  // Started last, because the thread polls the listening socket and the pipe from its first step.
  thread_ = std::thread([this] { threadMain(); });
  return true;
}

void Server::shutdown() {
  if (!thread_.joinable()) return;
  // The flag is set before the byte is written, so that the thread woken by it finds quit_ true
  // and need not wait out its poll timeout.
  quit_ = true;
  char c = 'q';
  if (::write(wakeWrite_, &c, 1) < 0) {
  }
  // The descriptors are closed only after the join; closed earlier, the thread could still poll or
  // read them, or a number reused for something else.
  thread_.join();
  for (int* fd : {&listenFd_, &clientFd_, &wakeRead_, &wakeWrite_})
    if (*fd >= 0) ::close(*fd), *fd = -1;
}

// Called by the embedder when the machine has stopped. The state is stored before the two
// wake-ups: the condition variable serves haltAndWait(), the pipe serves the poll loops. A second
// stop that comes before the first is taken replaces it.
void Server::stopped(const StopInfo& info) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    pendingStop_ = info;
  }
  cv_.notify_all();
  char c = 's';
  // A failed write is ignored: if the pipe is full, the bytes in it wake the poll anyway, and the
  // stop itself is in pendingStop_.
  if (::write(wakeWrite_, &c, 1) < 0) {
  }
}

void Server::waitDetached(int timeoutMs) {
  // Checks every 5 ms until the session has ended or the time is up; the caller is not told which
  // of the two it was.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (attached_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Server::threadMain() {
  while (!quit_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // The one-second limit makes the loop look at quit_ again even if no wake-up byte comes.
    if (::poll(fds, 2, 1000) <= 0) continue;
    if (fds[1].revents) {
      char buf[64];
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
      // A stop without GDB (the program ended, say): nobody to tell.
      std::lock_guard<std::mutex> lock(mutex_);
      // The stop is only looked at here and stays pending, so that the next session's
      // takeStop(false) makes it the answer to '?'.
      if (pendingStop_ && pendingStop_->exited) exited_ = true;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The protocol is many small requests and replies, which would be delayed if TCP held back
    // small segments to join them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clientFd_ = fd;
    attached_ = true;
    if (options_.log) {
      char ip[INET_ADDRSTRLEN] = "?";
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      options_.log(std::string("GDB connected from ") + ip + ":" + std::to_string(ntohs(peer.sin_port)));
    }
    // Blocks until this client is gone; another one that connects meanwhile waits in the listen
    // queue.
    serveClient();
    ::close(clientFd_);
    clientFd_ = -1;
    attached_ = false;
    if (options_.log) options_.log("GDB disconnected");
  }
}

// Resets what belongs to one connection. lastStop_ and exited_ are left alone, as they describe
// the machine and outlive the connection.
void Server::beginSession() {
  noAck_ = false;
  extended_ = false;
  gdbWaiting_ = false;
  lastSent_.clear();
  reader_ = PacketReader();
  open_ = true;
}

void Server::serveClient() {
  beginSession();
  // GDB finds the machine stopped.
  bool wasRunning;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wasRunning = running_;
  }
  if (wasRunning) {
    // If the machine does not stop in time, threadMain() closes the connection, since GDB's
    // requests assume a stopped target.
    if (!haltAndWait()) return;
  } else {
    // Not reported: GDB has resumed nothing yet and will ask with '?'.
    takeStop(false);
  }
  uint8_t buf[4096];
  while (!quit_) {
    pollfd fds[2] = {{clientFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents) {
      char w[64];
      while (::read(wakeRead_, w, sizeof w) > 0) {
      }
      takeStop(true);
    }
    // Hang-up and error go on to recv() too, which then returns 0 or less and ends the session
    // below.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::recv(clientFd_, buf, sizeof buf, 0);
    if (n <= 0) {
      endSession(false);  // a dropped connection is a detach
      return;
    }
    // False means that a packet closed the session (detach or kill) or that the server is shutting
    // down.
    if (!feed(buf, size_t(n))) return;
  }
}

// Runs received bytes through the packet reader and acts on each event it gives. Once a packet has
// closed the session, the bytes left in the buffer are dropped.
bool Server::feed(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n && open_; ++i) {
    switch (reader_.feed(data[i])) {
      case PacketReader::Event::None:
      case PacketReader::Event::Ack: resends_ = 0; break;
      case PacketReader::Event::Nak:
        // Sends the last packet again when GDB refused it, with a limit so that a bad line cannot
        // keep both sides repeating for ever.
        if (!noAck_ && !lastSent_.empty() && resends_++ < kMaxResends) sendRaw(lastSent_);
        break;
      case PacketReader::Event::Bad:
        if (options_.log) options_.log("bad packet from GDB: " + reader_.error());
        if (!noAck_) sendRaw("-");
        break;
      case PacketReader::Event::Interrupt: {
        bool running;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          running = running_;
        }
        // An interrupt counts only while GDB waits for a running machine. haltAll() is called with
        // the lock released, because stopped() takes the same mutex. The stop reply follows later,
        // through takeStop().
        if (gdbWaiting_ && running) machine_.haltAll();
        break;
      }
      case PacketReader::Event::Packet:
        // The acknowledgement must go out before the handler runs, as GDB expects it ahead of the
        // reply.
        if (!noAck_) sendRaw("+");
        onPacket(reader_.payload());
        if (quit_) open_ = false;
        break;
    }
  }
  return open_;
}

// Works without socket or thread: replies are collected through sink_ and returned. Reader and
// session state last between calls, so a packet may be split over two of them.
std::string Server::exchange(const std::string& fromGdb) {
  std::string out;
  sink_ = &out;
  if (!began_) {
    began_ = true;
    beginSession();
    takeStop(false);
  }
  for (char c : fromGdb) {
    if (!open_) break;
    uint8_t b = static_cast<uint8_t>(c);
    feed(&b, 1);
    // Looked at after each byte, so a stop that the embedder reports from within resumeAll() is
    // answered in this same call.
    takeStop(true);
  }
  sink_ = nullptr;
  return out;
}

void Server::sendRaw(const std::string& bytes) {
  if (sink_) {
    sink_->append(bytes);
    return;
  }
  size_t off = 0;
  while (clientFd_ >= 0 && off < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return, where SIGPIPE would by default end the whole
    // process.
    ssize_t n = ::send(clientFd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader sees the closed connection
    off += static_cast<size_t>(n);
  }
}

void Server::send(const std::string& payload) {
  // Kept in its framed form, so that a refusal from GDB can be answered with exactly the same
  // bytes.
  lastSent_ = encodePacket(payload);
  resends_ = 0;
  sendRaw(lastSent_);
}

// Takes a stop the embedder reported; sends it when GDB waits for one.
void Server::takeStop(bool report) {
  std::optional<StopInfo> s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap takes the stop and empties the slot in one step under the lock, so one stop cannot
    // be handled twice.
    s.swap(pendingStop_);
  }
  if (!s) return;
  lastStop_ = *s;
  if (s->exited) exited_ = true;
  if (report && gdbWaiting_) {
    // One resume gets one stop reply. Without a waiting GDB the stop is only remembered in
    // lastStop_, as an unasked reply would be taken for the answer to its next request.
    gdbWaiting_ = false;
    send(stopReply(lastStop_));
  }
}

void Server::resume() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both are set before resumeAll(), since the machine may stop again at once: set afterwards,
    // they would wipe out that new stop. The lock is released first because stopped() needs it.
    running_ = true;
    pendingStop_.reset();
  }
  machine_.resumeAll();
}

bool Server::haltAndWait() {
  machine_.haltAll();
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait too, so a stop reported before this line is not
  // missed.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(kHaltTimeoutMs), [&] { return !running_; })) {
    if (options_.log) options_.log("the machine did not stop within 5 s of a halt request; dropping GDB");
    return false;
  }
  // takeStop() locks the same mutex, which is not recursive.
  lock.unlock();
  takeStop(false);
  return true;
}

void Server::endSession(bool kill) {
  // Comes before the resume, or the machine would stop at a breakpoint with no debugger left to
  // continue it.
  target_.cpu().clearDebugPoints();
  gdbWaiting_ = false;
  bool running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running = running_;
  }
  open_ = false;
  if (kill) {
    machine_.kill();
  } else if (!running) {
    resume();  // the target runs on (after an exit the embedder sees the exit again)
  }
  if (clientFd_ >= 0) {
    ::close(clientFd_);
    clientFd_ = -1;
  }
}

// Builds "W" with the exit code for a program that ended, else "T" with the signal and the cause.
// Exit code 3 gives "W03"; a write watchpoint hit at 0x20000010 with signal 5 gives
// "T05watch:20000010;thread:1;".
std::string Server::stopReply(const StopInfo& s) const {
  char buf[64];
  if (s.exited) {
    std::snprintf(buf, sizeof buf, "W%02x", s.exitCode & 0xFF);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "T%02x", s.signal & 0xFF);
  std::string r = buf;
  using K = core::DebugEvent::Kind;
  switch (s.event.kind) {
    case K::Watchpoint: {
      const char* what = s.event.watch == core::WatchKind::Write  ? "watch"
                         : s.event.watch == core::WatchKind::Read ? "rwatch"
                                                                  : "awatch";
      r += std::string(what) + ":" + hexNumber(s.event.address) + ";";
      break;
    }
    case K::HardBreakpoint: r += "hwbreak:;"; break;
    case K::SoftBreakpoint: r += "swbreak:;"; break;
    default: break;
  }
  return r + "thread:1;";
}

uint32_t Server::regValue(unsigned n) {
  core::Cpu& c = target_.cpu();
  switch (n) {
    case 16: return c.xpsr();
    case 17: return c.msp();
    case 18: return c.psp();
    case 19: return c.primask() ? 1 : 0;
    case 20: return c.control();
    // Numbers 0 to 15 are the core registers; the callers keep n below kRegisters.
    default: return c.reg(n);
  }
}

bool Server::setRegValue(unsigned n, uint32_t v) {
  core::Cpu& c = target_.cpu();
  switch (n) {
    case 16: c.setXpsr(v); break;
    case 17: c.setMsp(v); break;
    case 18: c.setPsp(v); break;
    case 19: c.setPrimask(v & 1); break;
    case 20: c.setControl(v); break;
    default:
      if (n >= kRegisters) return false;
      c.setReg(n, v);
  }
  return true;
}

void Server::handleResume(char action, const std::string& addrText) {
  // A program that has ended cannot run on, so GDB gets the same exit again until restart() clears
  // the flag.
  if (exited_) {
    send(stopReply(lastStop_));
    return;
  }
  if (!addrText.empty()) {
    size_t pos = 0;
    uint64_t addr;
    if (!parseHex(addrText, pos, addr) || pos != addrText.size()) return send("E01");
    // An address given with the resume replaces the pc, register 15.
    target_.cpu().setReg(15, static_cast<uint32_t>(addr));
  }
  if (action == 's') {
    // A step is finished when the call returns, so it is answered here directly and running_ stays
    // false throughout.
    core::StopReason r = target_.step();
    lastStop_ = stopInfoFor(target_.cpu(), r);
    if (lastStop_.exited) exited_ = true;
    send(stopReply(lastStop_));
    return;
  }
  if (action == 't') {  // already stopped: say so
    send(stopReply(lastStop_));
    return;
  }
  // Must be set before resume(), so that a stop following at once finds GDB waiting.
  gdbWaiting_ = true;
  resume();
}

std::string Server::readMemory(const std::string& args) {
  size_t pos = 0;
  uint64_t addr, len;
  if (!parseAddrLen(args, pos, addr, len) || pos != args.size() || !inAddressSpace(addr, len)) return "E01";
  // Each byte becomes two hex digits, so a reply holds at most half the payload limit in bytes;
  // GDB asks again for the rest.
  len = std::min<uint64_t>(len, PacketReader::kMaxPayload / 2);
  std::vector<uint8_t> buf(len);
  uint32_t got = target_.cpu().debugRead(static_cast<uint32_t>(addr), buf.data(), static_cast<uint32_t>(len));
  // All or nothing: GDB then asks again in smaller pieces and names the first
  // address it cannot read, rather than showing what is not there.
  if (got < len) return "E01";
  return toHex(buf.data(), got);
}

// Inserts or removes a breakpoint or watchpoint. "2,20000010,4" is a write watchpoint on the 4
// bytes at 0x20000010. For watchpoints the kind is the length; breakpoints do not use it.
std::string Server::point(bool insert, const std::string& args) {
  // type,addr,kind
  if (args.size() < 3 || args[1] != ',') return "E01";
  char type = args[0];
  size_t pos = 2;
  uint64_t addr, kind;
  if (!parseAddrLen(args, pos, addr, kind) || kind > 0xFFFFFFFFu || !inAddressSpace(addr, kind))
    return "E01";
  core::Cpu& c = target_.cpu();
  uint32_t a = static_cast<uint32_t>(addr);
  bool ok;
  switch (type) {
    case '0': ok = c.setSoftBreakpoint(a, insert); break;
    case '1': ok = c.setHardBreakpoint(a, insert); break;
    case '2': ok = c.setWatchpoint(a, static_cast<uint32_t>(kind), core::WatchKind::Write, insert); break;
    case '3': ok = c.setWatchpoint(a, static_cast<uint32_t>(kind), core::WatchKind::Read, insert); break;
    case '4': ok = c.setWatchpoint(a, static_cast<uint32_t>(kind), core::WatchKind::Access, insert); break;
    default: return "";  // not supported
  }
  return ok ? "OK" : "E01";
}

// vFlashErase:addr,length / vFlashWrite:addr:binary / vFlashDone.
std::string Server::flash(const std::string& p) {
  if (!target_.supportsFlash()) return "";
  // The target's flash calls return an empty string for success and otherwise the reason, which
  // goes to the log because GDB only gets an error number.
  std::string why;
  if (p == "vFlashDone") {
    why = target_.flashDone();
  } else if (p.rfind("vFlashErase:", 0) == 0) {
    size_t pos = std::strlen("vFlashErase:");
    uint64_t addr, len;
    if (!parseAddrLen(p, pos, addr, len) || pos != p.size() || !inAddressSpace(addr, len)) return "E01";
    why = target_.flashErase(static_cast<uint32_t>(addr), static_cast<uint32_t>(len));
  } else if (p.rfind("vFlashWrite:", 0) == 0) {
    size_t pos = std::strlen("vFlashWrite:");
    uint64_t addr;
    if (!parseHex(p, pos, addr) || pos >= p.size() || p[pos] != ':') return "E01";
    // The packet gives no length: everything after the colon is data, so the range can be checked
    // only once the data is cut out.
    std::vector<uint8_t> data(p.begin() + static_cast<std::ptrdiff_t>(pos) + 1, p.end());
    if (!inAddressSpace(addr, data.size())) return "E01";
    why = target_.flashWrite(static_cast<uint32_t>(addr), data);
  } else {
    return "";
  }
  if (why.empty()) return "OK";
  if (options_.log) options_.log("GDB's load: " + why);
  return "E01";
}

// Hands out a document in pieces: "m" means that more follows, "l" marks the last piece. For 1000
// bytes, "0,190" returns 400 bytes after "m", and "320,190" returns the remaining 200 after "l".
std::string Server::xfer(const std::string& args) {
  // object:read:annex:offset,length
  std::string content;
  size_t at;
  if (args.rfind("features:read:", 0) == 0) {
    at = std::strlen("features:read:");
    size_t colon = args.find(':', at);
    if (colon == std::string::npos || args.substr(at, colon - at) != "target.xml") return "E00";
    content = targetXml();
    at = colon + 1;
  } else if (args.rfind("memory-map:read::", 0) == 0) {
    at = std::strlen("memory-map:read::");
    content = target_.memoryMap();
  } else {
    return "";
  }
  uint64_t off, len;
  if (!parseAddrLen(args, at, off, len) || at != args.size()) return "E00";
  if (off >= content.size()) return "l";
  // The 8 bytes held back leave room for the leading letter within the payload limit.
  std::string chunk = content.substr(off, std::min<uint64_t>(len, PacketReader::kMaxPayload - 8));
  return (off + chunk.size() >= content.size() ? "l" : "m") + chunk;
}

// GDB's run (vRun) resets the chip and takes the stop at its reset vector as
// any stop, so it reads the registers anew; its kill (vKill) in extended mode
// resets and holds the chip too, for the run that follows.
std::string Server::restart(bool stopReply) {
  std::string line = target_.reset(true);
  if (options_.log) options_.log(line);
  lastStop_ = StopInfo{};
  // Lets a program that had ended be continued again; otherwise handleResume() would go on
  // repeating the old exit.
  exited_ = false;
  return stopReply ? this->stopReply(lastStop_) : "OK";
}

std::string Server::monitor(const std::string& hexCommand) {
  std::vector<uint8_t> bytes;
  // The command comes as hex text: "7265736574" is "reset".
  if (!fromHex(hexCommand, bytes)) return "E01";
  std::string cmd(bytes.begin(), bytes.end());
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  while (!cmd.empty() && cmd.front() == ' ') cmd.erase(0, 1);
  std::string text;
  if (cmd == "reset" || cmd == "reset halt") {
    // A monitor command's reply cannot tell GDB that the registers changed
    // (a stop notification outside a resume is for non-stop mode only), so
    // the line says how to see the new ones.
    text = target_.reset(cmd == "reset halt") +
           (cmd == "reset halt" ? "; GDB shows the registers of before the reset until its next stop (flushregs "
                                  "reads them now; 'run' under target extended-remote reports the reset as a stop)\n"
                                : "\n");
    lastStop_ = StopInfo{};
  } else if (cmd == "help") {
    text =
        "monitor reset       system reset; the program starts again at the next continue\n"
        "monitor reset halt  system reset, stopped on the first instruction\n";
  } else {
    text = "unknown monitor command '" + cmd + "'; 'monitor help' lists them\n";
  }
  // The text goes out first as a console packet; the returned "OK" then tells GDB that the command
  // is complete.
  send("O" + toHex(text));
  return "OK";
}

void Server::onPacket(const std::string& p) {
  if (p.empty()) return reply("");
  const std::string args = p.substr(1);
  switch (p[0]) {
    case '?': return reply(stopReply(lastStop_));
    case 'g': {
      std::string r;
      // All 21 registers in regnum order at 8 digits each make 168 digits, with no separators.
      for (unsigned n = 0; n < kRegisters; ++n) r += hex32le(regValue(n));
      return reply(r);
    }
    case 'G': {
      std::vector<uint8_t> b;
      if (!fromHex(args, b) || b.size() < 4 * 16) return reply("E01");
      // At least the 16 core registers must be there; what follows is set as far as the data
      // reaches. 68 bytes set registers 0 to 16 and leave the rest unchanged.
      for (unsigned n = 0; n < kRegisters && 4 * n + 4 <= b.size(); ++n) {
        uint32_t v;
        std::memcpy(&v, &b[4 * n], 4);
        setRegValue(n, v);
      }
      return reply("OK");
    }
    case 'p': {
      size_t pos = 0;
      uint64_t n;
      if (!parseHex(args, pos, n) || pos != args.size()) return reply("E01");
      return reply(n < kRegisters ? hex32le(regValue(static_cast<unsigned>(n))) : "E01");
    }
    case 'P': {
      size_t pos = 0;
      uint64_t n;
      std::vector<uint8_t> b;
      if (!parseHex(args, pos, n) || pos >= args.size() || args[pos] != '=' || !fromHex(args.substr(pos + 1), b) ||
          b.size() != 4)
        return reply("E01");
      uint32_t v;
      std::memcpy(&v, b.data(), 4);
      return reply(setRegValue(static_cast<unsigned>(n), v) ? "OK" : "E01");
    }
    case 'm': return reply(readMemory(args));
    case 'M':
    case 'X': {
      size_t pos = 0;
      uint64_t addr, len;
      if (!parseAddrLen(args, pos, addr, len) || pos >= args.size() || args[pos] != ':' || !inAddressSpace(addr, len))
        return reply("E01");
      std::vector<uint8_t> data;
      std::string body = args.substr(pos + 1);
      if (p[0] == 'M') {
        if (!fromHex(body, data)) return reply("E01");
      } else {
        data.assign(body.begin(), body.end());
      }
      // The body must have exactly the announced length, so a shortened one writes nothing.
      if (data.size() != len) return reply("E01");
      uint32_t done = target_.cpu().debugWrite(static_cast<uint32_t>(addr), data.data(), static_cast<uint32_t>(len));
      return reply(done == len ? "OK" : "E01");
    }
    case 'c':
    case 's': return handleResume(p[0], args);
    case 'C':
    case 'S': {  // signal;addr: the signal is not delivered (no OS here)
      size_t semi = args.find(';');
      // Turns 'C' into 'c' and 'S' into 's' and keeps only the address: "C05;10001000" continues
      // from 0x10001000.
      return handleResume(static_cast<char>(p[0] - 'A' + 'a'), semi == std::string::npos ? "" : args.substr(semi + 1));
    }
    case 'Z':
    case 'z': return reply(point(p[0] == 'Z', args));
    case 'D':
      // The reply must come first, as endSession() closes the connection.
      reply("OK");
      return endSession(false);
    case 'k':
      // The 'k' packet has no reply in the protocol, so the result is dropped; in extended mode
      // the connection stays open for a later run.
      if (extended_) return (void)restart(false);
      return endSession(true);
    case '!':
      extended_ = true;
      return reply("OK");
    // There is only one thread, so selecting it or asking whether it lives succeeds.
    case 'H':
    case 'T': return reply("OK");
    case 'v':
      if (p == "vCont?") return reply("vCont;c;C;s;S;t");
      if (p.rfind("vCont;", 0) == 0) {
        // One thread: the first action is ours.
        char a = p.size() > 6 ? p[6] : 'c';
        if (a == 'C' || a == 'S') a = static_cast<char>(a - 'A' + 'a');
        if (a != 'c' && a != 's' && a != 't') return reply("E01");
        return handleResume(a, "");
      }
      if (p.rfind("vFlash", 0) == 0) return reply(flash(p));
      if (p.rfind("vKill", 0) == 0) {
        if (extended_) return reply(restart(false));
        reply("OK");
        return endSession(true);
      }
      if (p.rfind("vRun", 0) == 0) return reply(extended_ ? restart(true) : "");
      // An empty reply is the protocol's way to say that a packet is not supported; GDB then does
      // without it or tries another way.
      return reply("");
    case 'q':
      if (p.rfind("qSupported", 0) == 0)
        return reply("PacketSize=" + hexNumber(PacketReader::kMaxPayload) +
                     ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+");
      if (p.rfind("qXfer:", 0) == 0) return reply(xfer(p.substr(6)));
      if (p.rfind("qRcmd,", 0) == 0) return reply(monitor(p.substr(6)));
      if (p == "qAttached") return reply("1");  // GDB's quit detaches: the target runs on
      if (p == "qC") return reply("QC1");
      if (p == "qfThreadInfo") return reply("m1");
      // The whole thread list was in the first answer, so the follow-up request gets the end mark.
      if (p == "qsThreadInfo") return reply("l");
      if (p.rfind("qSymbol", 0) == 0) return reply("OK");
      return reply("");
    case 'Q':
      if (p == "QStartNoAckMode") {
        reply("OK");
        // The packet that asks for this was already acknowledged in feed(); from the next one on,
        // no '+' or '-' is sent.
        noAck_ = true;
        return;
      }
      return reply("");
    default: return reply("");
  }
}

}  // namespace twin::gdb
