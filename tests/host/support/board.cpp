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
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace {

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

size_t KindIndex(BlockKind k) { return static_cast<size_t>(k); }

}  // namespace

ScriptedBoard::ScriptedBoard() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  path_ = ptsname(master_);
  // Held open for the board's whole life so the master never sees a hang-up
  // between two opens by the host; never read from.
  slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("cannot open pty slave");
  termios t;
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  reply_ = [](BlockKind, size_t, const std::vector<uint8_t>&) { return 0x55; };
  thread_ = std::thread([this] { Run(); });
}

ScriptedBoard::~ScriptedBoard() {
  stop_ = true;
  thread_.join();
  close(slave_);
  close(master_);
}

void ScriptedBoard::InjectToHost(const std::vector<uint8_t>& bytes) {
  if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    throw std::runtime_error("cannot write to the pty");
}

void ScriptedBoard::SetReply(ReplyFn fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  reply_ = std::move(fn);
}

void ScriptedBoard::SetReplies(BlockKind kind, std::vector<int> replies) {
  SetReply([kind, replies](BlockKind k, size_t n, const std::vector<uint8_t>&) {
    if (k == kind && n < replies.size()) return replies[n];
    return 0x55;
  });
}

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

bool ScriptedBoard::WaitForBlocks(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return blocks_.size() >= n; });
}

void ScriptedBoard::Run() {
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) {
      if (p.revents & (POLLHUP | POLLERR)) usleep(5000);
      continue;
    }
    uint8_t buf[512];
    const ssize_t n = read(master_, buf, sizeof(buf));
    for (ssize_t i = 0; i < n; ++i) Take(buf[i]);
  }
}

void ScriptedBoard::Reply(int reply) {
  if (reply == kSilent) return;
  const uint8_t b = static_cast<uint8_t>(reply);
  (void)!write(master_, &b, 1);
}

void ScriptedBoard::Take(uint8_t byte) {
  std::lock_guard<std::mutex> lock(mutex_);
  raw_.push_back(byte);
  if (!started_) {
    started_ = true;
    termios t;
    if (tcgetattr(master_, &t) == 0) baud_ = SpeedToBaud(cfgetospeed(&t));
    // The gateway echoes the start byte and answers anything else with 0xFE.
    Reply(byte == ']' ? handshakeReply_ : 0xFE);
    changed_.notify_all();
    return;
  }
  if (current_.empty()) {
    if (frame2Next_) {
      currentKind_ = BlockKind::Frame2;
      expected_ = 136;
    } else if (byte == 0) {
      currentKind_ = BlockKind::Header;
      expected_ = 16;
    } else if (byte == 1) {
      currentKind_ = BlockKind::Frame1;
      expected_ = 136;
    } else if (byte == 2) {
      currentKind_ = BlockKind::Eot;
      expected_ = 16;
    } else {
      currentKind_ = BlockKind::Other;
      expected_ = 16;
    }
  }
  current_.push_back(byte);
  if (current_.size() < expected_) return;
  if (currentKind_ == BlockKind::Header && current_[1] == 3) currentKind_ = BlockKind::Select;
  blocks_.push_back(Block{currentKind_, current_});
  const size_t n = counts_[KindIndex(currentKind_)]++;
  frame2Next_ = currentKind_ == BlockKind::Frame1;
  Reply(reply_(currentKind_, n, current_));
  current_.clear();
  changed_.notify_all();
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input, const std::string& cwd,
                     int timeoutMs, const std::vector<std::string>& extraEnv, bool stdoutTerminal) {
  RunResult result;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  if (stdoutTerminal) {
    close(out[0]);
    close(out[1]);
    out[0] = posix_openpt(O_RDWR | O_NOCTTY);
    if (out[0] < 0 || grantpt(out[0]) != 0 || unlockpt(out[0]) != 0) throw std::runtime_error("no pty");
    out[1] = open(ptsname(out[0]), O_RDWR | O_NOCTTY);
    if (out[1] < 0) throw std::runtime_error("cannot open pty slave");
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  for (const std::string& e : extraEnv) envStore.push_back(e);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[0]); close(in[1]); close(out[0]); close(out[1]); close(err[0]); close(err[1]);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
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
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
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
  if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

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
  int64_t upper = -1;
  size_t off = 0;
  while (off < data.size()) {
    const uint32_t a = address + static_cast<uint32_t>(off);
    if ((a >> 16) != upper) {
      upper = a >> 16;
      text += HexRecord(4, 0, {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16)}, lowercase) + "\n";
    }
    size_t chunk = std::min(perRecord, data.size() - off);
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
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& relative, const std::string& text) {
  const std::string full = path_ + "/" + relative;
  std::ofstream(full, std::ios::binary) << text;
  return full;
}

std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> v(length);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}
