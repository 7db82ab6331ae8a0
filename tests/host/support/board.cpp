/*
 * Plays the board's side of the serial line on a pseudo-terminal and runs programs against it. One
 * thread reads the host's bytes; Take gathers them into blocks according to the target state, and
 * Finish records each block, gets its answer from the test's script or the built-in model, and
 * moves the state on. Reply sends an answer at once or queues it for the thread's loop. Tests set
 * the script and read the records through methods that share a mutex with that thread. The
 * remaining functions start a child process with captured output and make the hex files and images
 * it is fed.
 */
#include "board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

// POSIX leaves this declaration to the program; RunProgram copies the list for its child.
extern char** environ;

namespace {

// speed_t values are codes and need not equal the rate, hence the table. An unlisted speed gives
// 1, which matches no rate a test would expect.
unsigned SpeedToBaud(speed_t s) {
  switch (s) {
    case B1200: return 1200;
    case B2400: return 2400;
    case B4800: return 4800;
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 1;  // some other rate
  }
}


}  // namespace

ScriptedBoard::ScriptedBoard(Flasher flasher) : flasher_(flasher) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
  // Children started by RunProgram must not inherit the master: a copy held there would keep the
  // line up after HangUp closes this one.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  path_ = ptsname(master_);
  // Held open for the board's whole life so the master never sees a hang-up
  // between two opens by the host; never read from.
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("cannot open pty slave");
  termios t;
  tcgetattr(slave_, &t);
  // Raw mode turns off echo, line buffering and character translation, so that every byte value
  // passes unchanged in both directions.
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  // Until a test sets a script, each block gets the model's answer.
  reply_ = [](BlockKind, size_t, const std::vector<uint8_t>&) { return kDefault; };
  // Started last, since Run uses the descriptor and the reply function at once.
  thread_ = std::thread([this] { Run(); });
}

ScriptedBoard::~ScriptedBoard() {
  // The thread must have ended before its descriptor is closed. After HangUp it is already joined
  // and master_ is -1, so both steps are skipped.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(slave_);
  if (master_ >= 0) close(master_);
}

double ScriptedBoard::NowMs() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
}

// Makes the next byte go straight to the target state machine instead of the gateway step. In a
// flasher state the partition that is not running counts as already selected: with 1 running, 2 is
// selected.
void ScriptedBoard::SetGatewayNotReset(TargetState state) {
  std::lock_guard<std::mutex> lock(mutex_);
  gatewayFresh_ = false;
  state_ = state;
  if (state != TargetState::App) selected_ = running_ == 1 ? 2 : 1;
}

// Pretends that the first bytes of a Frame1 block have already come. After 100 of them, the host's
// next 36 bytes complete the block of 136. The count must be at least 1, because the type byte is
// written into it.
void ScriptedBoard::SetHalfSentBlock(size_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_.assign(bytes, 0);
  current_[0] = 1;
  currentKind_ = BlockKind::Frame1;
  currentState_ = state_;
  expected_ = 136;
  // Starts the 500 ms drop clock now and not at some older byte.
  lastByteMs_ = NowMs();
}

// Forgets the partial block and the selection; the recorded blocks and the restart count stay.
void ScriptedBoard::RestartIntoApp() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = TargetState::App;
  current_.clear();
  frame2Next_ = false;
  selected_ = 0;
}

void ScriptedBoard::SetReplyDelay(BlockKind kind, int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  delays_[static_cast<size_t>(kind)] = ms;
}

// Goes around the reply queue and the script: the bytes are in the host's input as soon as this
// returns.
void ScriptedBoard::InjectToHost(const std::vector<uint8_t>& bytes) {
  if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write to the pty");
}

void ScriptedBoard::SetReply(ReplyFn fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = std::move(fn);
}

// Replaces the whole script, so a second call undoes the first. Replies go by the block's index
// among its kind, counted over the board's life: {0xFB} for Select refuses the first select and
// leaves the second to the model.
void ScriptedBoard::SetReplies(BlockKind kind, std::vector<int> replies) {
  SetReply([kind, replies](BlockKind k, size_t n, const std::vector<uint8_t>&) {
    if (k == kind && n < replies.size()) return replies[n];
    return kDefault;
  });
}

void ScriptedBoard::HangUp() {
  stop_ = true;
  // Joined before the mutex is taken, because Run needs that mutex to finish its pass; the other
  // order could deadlock.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // The host holds the other end; with the master gone its reads fail at once.
  close(master_);
  master_ = -1;
}

// Returns a copy made under the lock, so a test may look while the thread is still recording.
std::vector<Block> ScriptedBoard::Blocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

std::vector<uint8_t> ScriptedBoard::Raw() {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_;
}

unsigned ScriptedBoard::BaudSeen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return baud_;
}

// The partition selected when a data-phase closing block was last answered 0x55.
int ScriptedBoard::Recorded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return recorded_;
}

// Counts closing blocks answered 0x55 outside the data phase, or 0xF9 or 0xFA within it. A
// successful commit is not counted.
int ScriptedBoard::Restarts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
}

int ScriptedBoard::PagesProgrammed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pages_;
}

TargetState ScriptedBoard::State() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

// Returns false if the time runs out with fewer than n blocks recorded.
bool ScriptedBoard::WaitForBlocks(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return blocks_.size() >= n; });
}

void ScriptedBoard::Run() {
  while (!stop_) {
    // An idle pass lasts at most 20 ms, which bounds how late stop_ and the drop clock are
    // noticed.
    int wait = 20;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const double now = NowMs();
      // Due replies, in order.
      while (!pending_.empty() && pending_.front().first <= now) {
        (void)!write(master_, &pending_.front().second, 1);
        pending_.erase(pending_.begin());
        lastReplyMs_ = now;
      }
      // Wakes in time for the next queued reply: one due in 7.4 ms shortens the wait to 7. The
      // minimum of 1 keeps the loop from spinning on a fraction.
      if (!pending_.empty()) wait = std::max(1, std::min(wait, static_cast<int>(pending_.front().first - now)));
      // A new flasher drops a block whose words stopped coming.
      // Its clock runs from the last word or from its own last reply, whichever is later.
      if (flasher_ == Flasher::New && (!current_.empty() || frame2Next_) && state_ != TargetState::App &&
          pending_.empty() && now - std::max(lastByteMs_, lastReplyMs_) >= 500.0) {
        // With frame2Next_ set and no byte of the second frame received, the dropped block is
        // recorded empty. A queued reply holds the drop back, so the board's own delay is not
        // charged to the host.
        Push(BlockKind::Dropped, current_, currentState_, currentGap_);
        current_.clear();
        frame2Next_ = false;
        state_ = TargetState::HeaderWait;
        changed_.notify_all();
      }
    }
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, wait) <= 0 || (p.revents & POLLIN) == 0) {
      // A hung-up line makes poll return at once, so this pause stops a busy loop.
      if (p.revents & (POLLHUP | POLLERR)) usleep(5000);
      continue;
    }
    uint8_t buf[512];
    const ssize_t n = read(master_, buf, sizeof(buf));
    // Bytes from one read share one time, so the gaps between them are 0. A failed read gives -1
    // and the loop below does nothing.
    const double now = NowMs();
    for (ssize_t i = 0; i < n; ++i) Take(buf[i], now);
  }
}

// The callers hold the mutex. kSilent and kDefault are markers and not bytes, so they never reach
// the line.
void ScriptedBoard::Reply(int reply, double nowMs, BlockKind kind) {
  if (reply == kSilent || reply == kDefault || silent_) return;
  const uint8_t b = static_cast<uint8_t>(reply);
  const int delay = delays_[static_cast<size_t>(kind)];
  // Once a reply is queued, later ones queue behind it even without a delay of their own;
  // otherwise they would overtake it.
  if (delay > 0 || !pending_.empty()) {
    pending_.emplace_back(nowMs + delay, b);
    return;
  }
  (void)!write(master_, &b, 1);
  lastReplyMs_ = nowMs;
}

void ScriptedBoard::Push(BlockKind kind, std::vector<uint8_t> bytes, TargetState state, double gap) {
  blocks_.push_back(Block{kind, std::move(bytes), state, gap});
}

// Counts the block even when the script leaves it to the model. A scripted kSilent is passed on,
// and Finish then treats it like any answer other than success.
int ScriptedBoard::Decide(BlockKind kind, const std::vector<uint8_t>& bytes, int model) {
  const size_t n = counts_[static_cast<size_t>(kind)]++;
  const int scripted = reply_(kind, n, bytes);
  return scripted == kDefault ? model : scripted;
}

void ScriptedBoard::Take(uint8_t byte, double nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  const double gap = nowMs - lastByteMs_;
  lastByteMs_ = nowMs;
  raw_.push_back(byte);
  // Read at the first byte, when the host has already set its speed; both ends of the
  // pseudo-terminal share these settings.
  if (raw_.size() == 1) {
    termios t;
    if (tcgetattr(master_, &t) == 0) baud_ = SpeedToBaud(cfgetospeed(&t));
  }
  if (gatewayFresh_) {
    gatewayFresh_ = false;
    // The gateway echoes the start byte and clocks it to the target once
    // (whose answer it drops); anything else it answers 0xFE and keeps.
    if (byte != ']') {
      Reply(0xFE, nowMs, BlockKind::Start);
    } else {
      for (int b : handshakeAnswer_) Reply(b, nowMs, BlockKind::Start);
      if (state_ == TargetState::App || flasher_ == Flasher::New) {
        if (restartAfterStart_) {
          restartAfterStart_ = false;
          changed_.notify_all();
          return;  // the flasher idled out at once: the application runs again
        }
        state_ = TargetState::HeaderWait;
        selected_ = 0;
      } else {
        // This byte uses up one of the block's 16, so 15 more from the host complete it as kind
        // Other, which the model answers 0xFF.
        current_ = {byte};  // a landed flasher takes it as the first byte of a header
        expected_ = 16;
        currentKind_ = BlockKind::Other;
        currentState_ = state_;
        currentGap_ = gap;
      }
    }
    changed_.notify_all();
    return;
  }
  if (state_ == TargetState::App) {
    // The application answers every relayed byte with what its transmit
    // buffer holds; ']' hands the chip to the flasher.
    Reply(appAnswer_, nowMs, BlockKind::Other);
    if (byte == ']') {
      Push(BlockKind::Start, {byte}, state_, gap);
      state_ = TargetState::HeaderWait;
      selected_ = 0;
    } else if (!blocks_.empty() && blocks_.back().kind == BlockKind::Other && blocks_.back().state == TargetState::App &&
               gap < 100) {
      // Bytes less than 100 ms apart are joined into one block, so a burst sent to the application
      // is recorded once.
      blocks_.back().bytes.push_back(byte);
    } else {
      Push(BlockKind::Other, {byte}, state_, gap);
    }
    changed_.notify_all();
    return;
  }
  if (current_.empty()) {
    // Kept from the block's first byte, so the record and Finish work with the state in which the
    // block began.
    currentState_ = state_;
    currentGap_ = gap;
    // Between the two frames of a page a ']' is ordinary data, so it starts a new session only
    // when no second frame is due.
    if (!frame2Next_ && flasher_ == Flasher::New && byte == ']') {
      // A new session: forget the select and the program header.
      Push(BlockKind::Start, {byte}, state_, gap);
      state_ = TargetState::HeaderWait;
      selected_ = 0;
      Reply(']', nowMs, BlockKind::Start);
      changed_.notify_all();
      return;
    }
    if (state_ == TargetState::HeaderWait) {
      currentKind_ = byte == 2 ? BlockKind::Eot : byte == 0 ? BlockKind::Header : BlockKind::Other;
      expected_ = 16;
    } else if (frame2Next_) {
      // The second frame is known by its place after the first, whatever its first byte is.
      currentKind_ = BlockKind::Frame2;
      expected_ = 136;
    } else if (byte == 1) {
      currentKind_ = BlockKind::Frame1;
      expected_ = 136;
    } else if (byte == 2) {
      currentKind_ = BlockKind::Eot;
      expected_ = 16;
    } else {
      // A wrong type byte in the data phase is answered at once.
      Push(BlockKind::Other, {byte}, state_, gap);
      state_ = TargetState::HeaderWait;
      Reply(Decide(BlockKind::Other, {byte}, 0xFF), nowMs, BlockKind::Other);
      changed_.notify_all();
      return;
    }
  }
  current_.push_back(byte);
  if (current_.size() < expected_) return;
  // Finish reads current_ by reference, so the clearing has to come after it.
  Finish(nowMs);
  current_.clear();
  changed_.notify_all();
}

void ScriptedBoard::Finish(double nowMs) {
  const std::vector<uint8_t>& b = current_;
  BlockKind kind = currentKind_;
  // A select and a program header both begin with 0; the second byte tells them apart.
  if (kind == BlockKind::Header && b[1] == 3) kind = BlockKind::Select;
  Push(kind, b, currentState_, currentGap_);
  if (currentState_ == TargetState::HeaderWait) {
    int model = 0xFF;
    if (kind == BlockKind::Select) {
      // Selecting the partition that is running is refused, as it cannot be overwritten under the
      // application.
      model = b[2] == running_ ? 0xE8 : 0x55;
    } else if (kind == BlockKind::Header) {
      const bool withLength = b[6] != 0 || b[7] != 0 || b[8] != 0 || b[9] != 0;
      // A header without a select gets 0xFC. After a select, a new flasher answers 0x50 if any of
      // bytes 6 to 9 is set; all other cases get 0x55.
      model = selected_ == 0 ? 0xFC : flasher_ == Flasher::New && withLength ? 0x50 : 0x55;
    } else if (kind == BlockKind::Eot) {
      model = flasher_ == Flasher::New ? 0x55 : 0xFF;
    }
    const int reply = Decide(kind, b, model);
    const bool ok = reply == 0x55 || reply == 0x50;
    if (kind == BlockKind::Select && ok) selected_ = b[2];
    if (kind == BlockKind::Header && ok) state_ = TargetState::DataPhase;
    if (kind == BlockKind::Eot && reply == 0x55) {
      state_ = TargetState::App;  // the session ends: restart into the recorded application
      selected_ = 0;
      ++restarts_;
    }
    Reply(reply, nowMs, kind);
    return;
  }
  // The data phase.
  const int reply = Decide(kind, b, 0x55);
  if (kind == BlockKind::Frame1) {
    frame2Next_ = true;
    // The host may still send the second frame after a refused first one, so the failure is kept
    // until the page is complete.
    frame1Failed_ = reply != 0x55;
  } else if (kind == BlockKind::Frame2) {
    frame2Next_ = false;
    // A page counts only if both frames got 0x55. If the first was refused and the second
    // accepted, the page is not counted and the flasher goes back to waiting for a header.
    if (reply == 0x55 && !frame1Failed_) {
      ++pages_;
    } else {
      state_ = TargetState::HeaderWait;
    }
  } else if (kind == BlockKind::Eot) {
    if (reply == 0x55) {
      recorded_ = selected_;
      state_ = TargetState::App;
      selected_ = 0;
    } else if (reply == 0xF9 || reply == 0xFA) {
      state_ = TargetState::App;
      ++restarts_;
    } else {
      state_ = TargetState::HeaderWait;
    }
  }
  Reply(reply, nowMs, kind);
}

// Runs a program to its end or to the timeout, with stdout and stderr captured apart. The input is
// written in full before any output is read, and the timeout starts after that.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                     int timeoutMs, const std::vector<std::string>& extraEnv, bool stdoutTerminal,
                     const std::function<void(int pid)>& tick) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  if (stdoutTerminal) {
    close(out[0]);
    close(out[1]);
    // A pseudo-terminal in place of the pipe makes the child see a terminal on its stdout.
    out[0] = posix_openpt(O_RDWR | O_NOCTTY);
    if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) throw std::runtime_error("no pty");
    out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY);
    if (out[1] < 0) throw std::runtime_error("cannot open pty slave");
  }
  // The argument and environment arrays are built before the fork: the board's thread may hold the
  // allocator's lock at that moment, and the child could then hang on an allocation.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  for (const std::string& e : extraEnv) envStore.push_back(e);
  // Pointers are taken only once envStore is complete, since its growth would move the strings.
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    // 126 marks a working directory that could not be entered, 127 a program that could not be
    // started.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[0]); close(in[1]); close(out[0]); close(out[1]); close(err[0]); close(err[1]);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent must give up its copies of the write ends, or its reads would never see the end of
  // the child's output.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Gives the child end of input, so a dialogue that asks for more does not wait for ever.
  close(in[1]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool outOpen = true, errOpen = true, killed = false;
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // poll ignores a negative descriptor, which takes a finished stream out of the wait.
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (tick) tick(pid);
    // With a tick the wait is cut to 20 ms so that the callback keeps running while the child is
    // quiet.
    if (poll(p, 2, static_cast<int>(tick ? std::min<long>(left, 20) : left)) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      // A closed pipe reads as 0 and a closed terminal as an error; both end the stream.
      const ssize_t n = read(i == 0 ? out[0] : err[0], buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that was killed or ended by a signal leaves exitCode at its initial value.
  if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// The last byte brings the sum of all bytes to 0 modulo 256. Type 4 with data 10 00 sums to 02 +
// 04 + 10 = 16 hex, so the record is :020000041000EA. The length field is one byte, so data may
// hold at most 255.
std::string HexRecord(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data, bool lowercase) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                                static_cast<uint8_t>(offset), type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  bytes.push_back(static_cast<uint8_t>(-sum));
  std::string line = ":";
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), lowercase ? "%02x" : "%02X", b);
    line += two;
  }
  return line;
}

std::string MakeHex(uint32_t address, const std::vector<uint8_t>& data, size_t perRecord, bool lowercase) {
  std::string text;
  // -1 equals no upper half, so the first data record always has an address record before it.
  int64_t upper = -1;
  size_t off = 0;
  while (off < data.size()) {
    const uint32_t a = address + static_cast<uint32_t>(off);
    if ((a >> 16) != upper) {
      upper = a >> 16;
      text += HexRecord(4, 0, {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16)}, lowercase) + "\n";
    }
    size_t chunk = std::min(perRecord, data.size() - off);
    // A record must not cross a 64 KiB boundary, as its offset has 16 bits. At 0x1000FFF8 a
    // 16-byte record is cut to 8, and the rest follows a new address record for 0x1001.
    chunk = std::min<size_t>(chunk, 0x10000u - (a & 0xFFFFu));
    text += HexRecord(0, static_cast<uint16_t>(a), std::vector<uint8_t>(data.begin() + off, data.begin() + off + chunk),
                      lowercase) + "\n";
    off += chunk;
  }
  return text + ":00000001FF\n";
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/halvex-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
  std::filesystem::create_directory(path_ + "/XMC1300");
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The folder in the relative path must exist already; the constructor makes only XMC1300.
std::string TempDir::Write(const std::string& relative, const std::string& text) {
  const std::string full = path_ + "/" + relative;
  std::ofstream(full, std::ios::binary) << text;
  return full;
}

std::vector<uint8_t> AppImage(uint32_t base, size_t length, uint8_t seed) {
  std::vector<uint8_t> v = Pattern(length, seed);
  // Stored low byte first: base 0x10004000 gives 0x10004101, written as 01 41 00 10. An image
  // shorter than 8 bytes gets only the part that fits.
  const uint32_t words[2] = {0x20004000u, base + 0x101u};
  for (size_t i = 0; i < 8 && i < v.size(); ++i) v[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
  return v;
}

// The same seed gives the same bytes on every run. Bits 16 to 23 are used because the lowest bits
// of such a generator repeat after very few steps.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> v(length);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}
