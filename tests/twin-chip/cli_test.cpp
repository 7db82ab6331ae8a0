// `xmc-twin bench` as a process: the pty line, the start-byte echo through
// the real gateway, clean stop on SIGTERM with the flash state written, a
// second run continuing from it, and clear errors for bad images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
std::string fw(const std::string& name) { return std::string(XFU_FIRMWARE_DIR) + "/" + name; }
bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

struct Proc {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string outText, errText;
  // Reads stdout until a full line is there (bounded).
  bool readLine(std::string& line, int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
      size_t nl = outText.find('\n');
      if (nl != std::string::npos) {
        line = outText.substr(0, nl);
        outText.erase(0, nl + 1);
        return true;
      }
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        char b[256];
        ssize_t n = read(out, b, sizeof b);
        if (n <= 0) return false;
        outText.append(b, size_t(n));
      }
    }
    return false;
  }
  // Waits for the exit (bounded), collecting stderr; -1 on time-out.
  int wait(int timeoutMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int st = 0;
    while (std::chrono::steady_clock::now() < until) {
      char b[512];
      pollfd p{err, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = read(err, b, sizeof b);
        if (n > 0) errText.append(b, size_t(n));
      }
      if (waitpid(pid, &st, WNOHANG) == pid) {
        ssize_t n;
        while ((n = read(err, b, sizeof b)) > 0) errText.append(b, size_t(n));
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -1;
  }
};

Proc start(const std::vector<std::string>& args) {
  int o[2], e[2];
  EXPECT_EQ(pipe(o), 0);
  EXPECT_EQ(pipe(e), 0);
  Proc p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[0]);
    close(e[0]);
    std::vector<char*> argv;
    std::string exe = XMC_TWIN;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(o[1]);
  close(e[1]);
  p.out = o[0];
  p.err = e[0];
  return p;
}

int openPort(const std::string& path, speed_t speed = B19200) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}
}  // namespace

TEST(BenchCommand, PtyEchoStopAndContinueFromState) {
  ASSERT_TRUE(exists(fw("gateway-provision.hex")) && exists(fw("target-provision.hex")))
      << "firmware images missing in " << XFU_FIRMWARE_DIR << ": build the firmware preset first";
  std::string dir = std::string(TP_DIR) + "/cli-state";
  std::remove((dir + "/target-flash.bin").c_str());
  std::string vcd = std::string(TP_DIR) + "/cli.vcd";
  Proc p = start({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision.hex"),
                  "--state", dir, "--vcd", vcd});
  std::string line;
  ASSERT_TRUE(p.readLine(line, 5000)) << "no pty line";
  ASSERT_EQ(line.rfind("pty: ", 0), 0u) << line;
  int fd = openPort(line.substr(5));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint8_t b = ']';
  ASSERT_EQ(write(fd, &b, 1), 1);
  pollfd pf{fd, POLLIN, 0};
  ASSERT_GT(poll(&pf, 1, 2000), 0) << "no echo";
  uint8_t echo = 0;
  ASSERT_EQ(read(fd, &echo, 1), 1);
  EXPECT_EQ(echo, ']');
  close(fd);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(5000), 0) << p.errText;
  EXPECT_NE(p.errText.find("stopped:"), std::string::npos) << p.errText;
  std::ifstream state(dir + "/target-flash.bin", std::ios::binary | std::ios::ate);
  EXPECT_EQ(size_t(state.tellg()), 0x1000u + 200 * 1024);
  EXPECT_TRUE(exists(vcd));

  // Second run: no --target, continues from the kept flash.
  Proc q = start({"bench", "--gateway", fw("gateway-provision.hex"), "--state", dir, "--seconds", "0.2",
                  "--no-realtime"});
  ASSERT_TRUE(q.readLine(line, 5000));
  EXPECT_EQ(q.wait(10000), 0) << q.errText;
  EXPECT_NE(q.errText.find("loaded from"), std::string::npos) << q.errText;
  EXPECT_NE(q.errText.find("target:partition 1"), std::string::npos) << q.errText;
}

// A PC that opens the line at the wrong speed gets garbage, as on a real line.
TEST(BenchCommand, WrongPcBaudGarbles) {
  ASSERT_TRUE(exists(fw("gateway-provision.hex")) && exists(fw("target-provision.hex")))
      << "firmware images missing in " << XFU_FIRMWARE_DIR << ": build the firmware preset first";
  Proc p = start({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision.hex")});
  std::string line;
  ASSERT_TRUE(p.readLine(line, 5000));
  int fd = openPort(line.substr(5), B9600);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint8_t b = ']';
  ASSERT_EQ(write(fd, &b, 1), 1);
  pollfd pf{fd, POLLIN, 0};
  std::vector<uint8_t> got;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < until) {
    if (poll(&pf, 1, 50) > 0) {
      uint8_t c;
      if (read(fd, &c, 1) == 1) got.push_back(c);
    }
  }
  close(fd);
  kill(p.pid, SIGINT);
  EXPECT_EQ(p.wait(5000), 0) << p.errText;
  EXPECT_TRUE(got.empty() || got[0] != ']') << "the start byte must not get through at 9600 Bd";
}

TEST(BenchCommand, ClearErrorsForBadImages) {
  std::string bad = std::string(TP_DIR) + "/bad.hex";
  {
    std::ofstream f(bad);
    f << ":0400000001020304F3\n:00000001FF\n";
  }
  std::string good = std::string(TP_DIR) + "/idle.hex";
  struct Case { std::vector<std::string> args; const char* message; };
  const Case cases[] = {
      {{"bench", "--gateway", "/nonexistent.hex", "--target", good}, "cannot open"},
      {{"bench", "--gateway", bad, "--target", good}, "checksum"},
      {{"bench", "--gateway", good, "--target", bad}, "target image"},
      {{"bench", "--gateway", good}, "--target is required"},
  };
  for (const Case& c : cases) {
    Proc p = start(c.args);
    EXPECT_EQ(p.wait(5000), 2) << c.message;
    EXPECT_NE(p.errText.find(c.message), std::string::npos) << p.errText;
  }
}
