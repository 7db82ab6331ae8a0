// `xmc-twin` as a process: the bench's pty line, the start-byte echo through
// the real gateway, clean stop on SIGTERM with the flash state written, a
// second run continuing from it, clear errors for bad images, commands on
// stdin, --link, a power cut during a real update, exit codes of failing
// benches, the VCD of a killed bench, and verify/flash on prepared states.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bsl_image.h"
#include "bsl_protocol.h"
#include "twin/xmc1300/hex.h"

namespace {
std::string fw(const std::string& name) { return std::string(XFU_FIRMWARE_DIR) + "/" + name; }
bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

struct Proc {
  pid_t pid = -1;
  int out = -1, err = -1, in = -1;  // in: the child's stdin (with pipeStdin)
  void say(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(in, l.data(), l.size()), ssize_t(l.size()));
  }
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

Proc start(const std::vector<std::string>& args, bool pipeStdin = false, const char* twin = XMC_TWIN) {
  int o[2], e[2], i[2] = {-1, -1};
  EXPECT_EQ(pipe(o), 0);
  EXPECT_EQ(pipe(e), 0);
  if (pipeStdin) {
    EXPECT_EQ(pipe(i), 0);
  }
  Proc p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    if (pipeStdin) {
      dup2(i[0], 0);
      close(i[1]);
    } else {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    close(o[0]);
    close(e[0]);
    std::vector<char*> argv;
    std::string exe = twin;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  close(o[1]);
  close(e[1]);
  if (pipeStdin) {
    close(i[0]);
    p.in = i[1];
  }
  p.out = o[0];
  p.err = e[0];
  return p;
}

// Runs xmc-twin to its end (bounded); exit status, stdout and stderr.
struct Done { int rc; std::string out, err; };
Done run(const std::vector<std::string>& args, int timeoutMs = 20000) {
  Proc p = start(args);
  int rc = p.wait(timeoutMs);
  char b[4096];
  ssize_t n;
  std::string out = p.outText;
  while ((n = read(p.out, b, sizeof b)) > 0) out.append(b, size_t(n));
  close(p.out);
  close(p.err);
  return {rc, out, p.errText};
}

bool firmwareThere() { return exists(fw("gateway-provision.hex")) && exists(fw("target-provision-nokey.hex")); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A short path (halvex takes port paths of at most 19 characters).
std::string linkPath(const char* tag) { return "/tmp/xt" + std::string(tag) + std::to_string(getpid() % 100000); }

std::string readLink(const std::string& path) {
  char b[256];
  ssize_t n = readlink(path.c_str(), b, sizeof b - 1);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}

// One byte to the gateway and its echo back (bounded).
bool echoes(int fd, uint8_t byte) {
  if (write(fd, &byte, 1) != 1) return false;
  pollfd pf{fd, POLLIN, 0};
  if (poll(&pf, 1, 2000) <= 0) return false;
  uint8_t back = 0;
  return read(fd, &back, 1) == 1 && back == byte;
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
  ASSERT_TRUE(exists(fw("gateway-provision.hex")) && exists(fw("target-provision-nokey.hex")))
      << "firmware images missing in " << XFU_FIRMWARE_DIR << ": build the firmware preset first";
  std::string dir = std::string(TP_DIR) + "/cli-state";
  std::remove((dir + "/target-flash.bin").c_str());
  std::string vcd = std::string(TP_DIR) + "/cli.vcd";
  Proc p = start({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision-nokey.hex"),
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
  ASSERT_TRUE(exists(fw("gateway-provision.hex")) && exists(fw("target-provision-nokey.hex")))
      << "firmware images missing in " << XFU_FIRMWARE_DIR << ": build the firmware preset first";
  Proc p = start({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision-nokey.hex")});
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

// --gdb refusals name the option and what it wants, before anything runs.
TEST(BenchCommand, GdbOptionsRefusedWithTheReason) {
  std::string good = std::string(TP_DIR) + "/idle.hex";
  struct Case { std::vector<std::string> extra; const char* message; };
  const Case cases[] = {
      {{"--gdb", "flasher:3333"}, "expected CHIP:PORT with CHIP target or gateway"},
      {{"--gdb", "target"}, "expected CHIP:PORT"},
      {{"--gdb", "target:70000"}, "PORT 0..65535"},
      {{"--gdb", "target:3x"}, "expected CHIP:PORT"},
      {{"--gdb", "target:0", "--gdb", "target:0"}, "the target has a GDB server already"},
      {{"--gdb-wait"}, "--gdb-wait needs --gdb CHIP:PORT"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"bench", "--gateway", good, "--target", good, "--seconds", "0.01"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Proc p = start(args);
    EXPECT_EQ(p.wait(5000), 2) << c.message;
    EXPECT_NE(p.errText.find(c.message), std::string::npos) << p.errText;
  }
}

// A chip's semihosting output reaches the bench's stdout, with a GDB server
// for that chip or without.
TEST(BenchCommand, SemihostingGoesToTheConsole) {
  std::string tp = std::string(TP_DIR) + "/";
  for (bool gdb : {false, true}) {
    std::vector<std::string> args = {"bench", "--gateway", tp + "semihost.hex", "--target", tp + "idle.hex",
                                     "--seconds", "0.05"};
    if (gdb) args.insert(args.end(), {"--gdb", "gateway:0"});
    Proc p = start(args);
    std::string line, out;
    while (p.readLine(line, 3000) && line.find("semihosted") == std::string::npos) out += line + "\n";
    p.wait(5000);
    EXPECT_EQ(line, "semihosted: hello from the chip") << gdb << out << p.errText;
  }
}

// Commands on stdin: status and line on stdout (line: the PC line since the
// last line), an unknown one gets one line on stderr and the bench goes on, a
// gateway reset makes it answer the start byte again, quit stops it cleanly;
// --link follows the pty and goes at exit.
TEST(BenchCommand, StdinCommandsAndLink) {
  ASSERT_TRUE(firmwareThere()) << "firmware images missing in " << XFU_FIRMWARE_DIR;
  const std::string link = linkPath("l");
  Proc p = start({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision-nokey.hex"), "--link",
                  link},
                 true);
  std::string line;
  ASSERT_TRUE(p.readLine(line, 5000));
  ASSERT_EQ(line.rfind("pty: ", 0), 0u) << line;
  EXPECT_EQ(readLink(link), line.substr(5));
  int fd = openPort(link);
  ASSERT_GE(fd, 0) << "the link opens the pty";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(echoes(fd, ']'));
  p.say("status");
  ASSERT_TRUE(p.readLine(line, 3000));
  EXPECT_EQ(line.rfind("t=", 0), 0u) << line;
  EXPECT_NE(line.find("pc>gw 1 gw>pc 1"), std::string::npos) << line;
  EXPECT_NE(line.find("flash-ops 0"), std::string::npos) << line;
  // The line since the start: ']' and its echo, two characters at 19200 Bd one
  // after the other; the PC has not answered a byte yet. Then nothing since.
  struct Line {
    unsigned toGateway = 99, toPc = 99, replies = 99;
    double busyMs = -1;
  };
  auto lineNow = [&p] {
    p.say("line");
    std::string l;
    Line f;
    EXPECT_TRUE(p.readLine(l, 3000));
    EXPECT_EQ(std::sscanf(l.c_str(), "line: pc>gw %u gw>pc %u busy %lf ms; turnaround %u replies", &f.toGateway,
                          &f.toPc, &f.busyMs, &f.replies),
              4)
        << l;
    return f;
  };
  const double twoChars = 2 * 10 * 1000.0 / 19200;
  Line f = lineNow();
  EXPECT_EQ(f.toGateway, 1u);
  EXPECT_EQ(f.toPc, 1u);
  EXPECT_NEAR(f.busyMs, twoChars, 0.01) << "two characters, one after the other";
  EXPECT_EQ(f.replies, 0u);
  f = lineNow();
  EXPECT_EQ(f.toGateway + f.toPc + f.replies, 0u);
  EXPECT_EQ(f.busyMs, 0.0);
  p.say("make coffee");
  p.say("reset gateway");
  ASSERT_TRUE(p.readLine(line, 3000));
  EXPECT_EQ(line.rfind("reset gateway done", 0), 0u) << line;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(echoes(fd, ']')) << "the first byte after the gateway's reset is echoed again";
  // The second ']' came after the first echo was written: one reply.
  f = lineNow();
  EXPECT_EQ(f.toGateway, 1u);
  EXPECT_EQ(f.toPc, 1u);
  EXPECT_NEAR(f.busyMs, twoChars, 0.01);
  EXPECT_EQ(f.replies, 1u);
  p.say("reset target");
  ASSERT_TRUE(p.readLine(line, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.say("status");
  ASSERT_TRUE(p.readLine(line, 3000));
  EXPECT_NE(line.find("target:partition 1"), std::string::npos) << "the target restarted: " << line;
  p.say("quit");
  EXPECT_EQ(p.wait(5000), 0) << p.errText;
  close(fd);
  EXPECT_EQ(count(p.errText, "unknown command"), 1u) << p.errText;
  EXPECT_NE(p.errText.find("unknown command 'make coffee'"), std::string::npos) << p.errText;
  EXPECT_TRUE(readLink(link).empty()) << "the link is removed at exit";
}

// A bench started in the background has stdin at EOF (here /dev/null): it
// runs on until a signal.
TEST(BenchCommand, EofOnStdinDoesNotStopTheBench) {
  ASSERT_TRUE(firmwareThere()) << "firmware images missing in " << XFU_FIRMWARE_DIR;
  Proc p = start({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision-nokey.hex")});
  std::string line;
  ASSERT_TRUE(p.readLine(line, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  int st = 0;
  EXPECT_EQ(waitpid(p.pid, &st, WNOHANG), 0) << "still running after EOF on stdin";
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(5000), 0) << p.errText;
}

TEST(BenchCommand, VersionAndUsage) {
  struct Case { std::vector<std::string> args; int rc; const char* text; };
  const Case cases[] = {
      {{"--version"}, 0, "xmc-twin 0."},
      {{"nosuch"}, 2, "Usage"},
      {{"bench", "--nosuch"}, 2, "Usage"},
      {{"bench", "--gateway", "g.hex", "--power-cut-at-flash-op", "0"}, 2, "--power-cut-at-flash-op"},
      {{"verify", "--state", "/tmp"}, 2, "Usage"},
  };
  for (const Case& c : cases) {
    Done d = run(c.args);
    EXPECT_EQ(d.rc, c.rc) << c.args[0];
    EXPECT_NE((d.out + d.err).find(c.text), std::string::npos) << c.args[0] << ": " << d.out << d.err;
  }
}

// A bench says when it failed: the exit code names the kind, the last line
// the reason; misplaced images are warned about at the start.
TEST(BenchCommand, FailingBenchesEndNonZeroWithTheReason) {
  const std::string tp = std::string(TP_DIR) + "/";
  struct Case { std::string gateway, target; int rc; const char* text; bool real; };
  const Case cases[] = {
      {tp + "idle.hex", tp + "fail_lockup.hex", 3, "core locked up", false},
      // A lock-up the running watchdog ends is not the end of the run.
      {tp + "fail_lockup_wdt.hex", fw("target-provision-nokey.hex"), 0, "gateway: watchdog reset (counter passed WUB)", true},
      {tp + "idle.hex", tp + "fail_bkpt.hex", 4, "BKPT #5", false},
      {tp + "idle.hex", tp + "fail_gap.hex", 5, "emulator gap: boot-ROM service", false},
      {tp + "fail_gap.hex", tp + "idle.hex", 5, "gateway: emulator gap", false},
      {fw("target-provision-nokey.hex"), fw("gateway-provision.hex"), 6, "the two images look swapped", true},
      {fw("gateway-provision.hex"), fw("lumiqo1.hex"), 4, "application image linked for partition 1", true},
      {fw("gateway-provision.hex"), fw("target-provision-nokey.hex"), 0, "power cut(s), no gaps or errors", true},
  };
  for (const Case& c : cases) {
    if (c.real && (!firmwareThere() || !exists(fw("lumiqo1.hex")))) continue;
    Done d = run({"bench", "--gateway", c.gateway, "--target", c.target, "--no-realtime", "--seconds", "0.5"});
    EXPECT_EQ(d.rc, c.rc) << c.target << "\n" << d.err;
    EXPECT_NE(d.err.find(c.text), std::string::npos) << d.err;
    if (c.rc) {
      EXPECT_NE(d.err.find("FAILED (exit " + std::to_string(c.rc) + "): "), std::string::npos) << d.err;
    }
    EXPECT_NE(d.err.find("stopped: t="), std::string::npos) << "the end report: " << d.err;
  }
}

// The VCD is written as the run goes: a bench killed after two seconds leaves
// a trace with its header and at least a second of changes.
TEST(BenchCommand, KilledBenchLeavesAUsableVcd) {
  ASSERT_TRUE(firmwareThere()) << "firmware images missing in " << XFU_FIRMWARE_DIR;
  const std::string vcd = std::string(TP_DIR) + "/killed.vcd";
  std::remove(vcd.c_str());
  Proc p = start({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision-nokey.hex"), "--vcd",
                  vcd});
  std::string line;
  ASSERT_TRUE(p.readLine(line, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2300));
  kill(p.pid, SIGKILL);
  p.wait(5000);
  std::ifstream f(vcd);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  ASSERT_NE(text.find("$enddefinitions $end"), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("$scope module target $end"), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n') << "whole lines only";
  uint64_t last = 0;
  size_t changes = 0;
  std::istringstream lines(text.substr(text.find("$end\n", text.find("$dumpvars")) + 5));
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l[0] == '#') last = std::stoull(l.substr(1));
    else if (!l.empty()) ++changes;
  }
  EXPECT_GE(last, 1000000000ull) << "at least one virtual second flushed";
  EXPECT_GT(changes, 0u) << "the running light's pin changes";
}

// --trace-io on the real images: every line is one named register access in
// the agreed form, each chip's times run forward, and the gateway's UART and
// the target's SPI channel are there under their names.
TEST(BenchCommand, TraceIoNamesEveryRegisterAccess) {
  ASSERT_TRUE(firmwareThere()) << "firmware images missing in " << XFU_FIRMWARE_DIR;
  const std::string trace = std::string(TP_DIR) + "/trace-io.txt";
  std::remove(trace.c_str());
  Done d = run({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision-nokey.hex"),
                "--no-realtime", "--seconds", "0.2", "--trace-io", trace});
  ASSERT_EQ(d.rc, 0) << d.err;
  std::ifstream f(trace);
  // "SECONDS CHIP R|W BLOCK.REG 0xADDRESS = 0xVALUE", VALUE two digits a byte.
  auto wellFormed = [](const std::vector<std::string>& w) {
    auto hex = [](const std::string& x, std::initializer_list<size_t> digits) {
      if (x.rfind("0x", 0) != 0) return false;
      bool sizeOk = false;
      for (size_t n : digits) sizeOk |= x.size() == n + 2;
      return sizeOk && x.find_first_not_of("0123456789abcdef", 2) == std::string::npos;
    };
    size_t dot = w.size() == 7 ? w[0].find('.') : std::string::npos;
    return dot != std::string::npos && w[0].size() - dot == 7 && (w[1] == "gateway" || w[1] == "target") &&
           (w[2] == "R" || w[2] == "W") && w[3].find('.') != std::string::npos &&
           w[3].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.") == std::string::npos && hex(w[4], {8}) &&
           w[5] == "=" && hex(w[6], {2, 4, 8});
  };
  double last[2] = {0, 0};
  size_t lines = 0;
  std::map<std::string, size_t> seen;
  for (std::string l; std::getline(f, l); ++lines) {
    std::istringstream in(l);
    std::vector<std::string> w;
    for (std::string x; in >> x;) w.push_back(x);
    ASSERT_TRUE(wellFormed(w)) << "line " << lines + 1 << ": " << l;
    int chip = w[1] == "target";
    double t = std::stod(w[0]);
    EXPECT_GE(t, last[chip]) << l;
    last[chip] = t;
    ++seen[w[1] + " " + w[2] + " " + w[3]];
  }
  EXPECT_GT(lines, 100u);
  for (const char* want : {"gateway W USIC0_CH1.BRG", "gateway W USIC0_CH1.CCR", "gateway W USIC0_CH1.RBCTR",
                           "gateway W USIC0_CH0.PCR", "target W USIC0_CH0.SCTR", "target W USIC0_CH0.CCR",
                           "gateway W SCU.PASSWD", "target W PORT0.OMR"})
    EXPECT_GT(seen[want], 0u) << want;
}

// A trace file that cannot be made stops the bench before it starts.
TEST(BenchCommand, TraceIoToAnUnwritablePathIsRefused) {
  ASSERT_TRUE(firmwareThere()) << "firmware images missing in " << XFU_FIRMWARE_DIR;
  Done d = run({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision-nokey.hex"),
                "--no-realtime", "--seconds", "0.1", "--trace-io", "/nonexistent-dir/trace.txt"});
  EXPECT_EQ(d.rc, 2) << d.err;
  EXPECT_NE(d.err.find("--trace-io /nonexistent-dir/trace.txt: cannot create the file"), std::string::npos) << d.err;
}

namespace {
// Target flash as the bench keeps it (raw from 0x10000000), from HEX images.
std::vector<uint8_t> flashFrom(const std::vector<std::string>& hexFiles) {
  std::vector<uint8_t> flash(0x1000 + 200 * 1024, 0xFF);
  for (const auto& path : hexFiles) {
    twin::xmc1300::HexImage img;
    std::string err;
    EXPECT_TRUE(twin::xmc1300::readIntelHexFile(path, img, err)) << err;
    for (const auto& [a, d] : img.segments) std::copy(d.begin(), d.end(), flash.begin() + (a - 0x10000000));
  }
  return flash;
}
std::string keep(const std::string& name, const std::vector<uint8_t>& flash) {
  std::string dir = std::string(TP_DIR) + "/" + name;
  mkdir(dir.c_str(), 0777);
  std::ofstream f(dir + "/target-flash.bin", std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
  return dir;
}
}  // namespace

// verify and flash on prepared states: what they print and their exit codes.
TEST(StateCommands, VerifyAndFlashOnPreparedStates) {
  ASSERT_TRUE(firmwareThere() && exists(fw("lumiqo2.hex"))) << "firmware images missing in " << XFU_FIRMWARE_DIR;
  const std::vector<uint8_t> fresh = flashFrom({fw("target-provision-nokey.hex")});
  const uint32_t p1 = 0x4000, p2 = 0x8000, status = 0xD000;
  auto with = [&](auto change) {
    std::vector<uint8_t> f = fresh;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> flash;
    std::string image;
    int verifyRc;
    std::vector<const char*> verifyText, flashText;
  };
  const Case cases[] = {
      {"fresh", fresh, fw("target-provision-nokey.hex"), 0, {"equal"},
       {"partition 1 ", "status byte 0x01 (partition 1)", "end record after 4 sector(s)", "sequence 1: the flash matches; confirmed",
        "starts: partition 1 (the status byte names it and it is trusted)"}},
      {"on-trial",
       with([&](auto& f) {
         std::vector<uint8_t> two = flashFrom({fw("lumiqo2.hex")});
         std::copy(two.begin() + p2, two.begin() + p2 + 0x4000, f.begin() + p2);
         bsl_record_write(f.data() + status, 2, BslStatusRecord{0x4000, bsl_crc32(f.data() + p2, 0x4000), 2});
         f[status] = 2;
       }),
       fw("lumiqo2.hex"), 0, {"equal"},
       {"sequence 2: the flash matches; on trial (not confirmed",
        "starts: partition 2 (the status byte names it and it is trusted; on trial: the watchdog is armed"}},
      {"one-byte", with([&](auto& f) { f[p1 + 0x100] ^= 0x5A; }), fw("target-provision-nokey.hex"), 1,
       {"differs: 1 of ", "first at 0x10004100"}, {"the flash does NOT match", "starts: nothing"}},
      {"named-erased", with([&](auto& f) { f[status] = 2; }), fw("target-provision-nokey.hex"), 1,
       {"first at 0x1000D000"},
       {"status byte 0x02 (partition 2)", "fails the header rule",
        "starts: partition 1 (it is trusted; the status byte names partition 2, which is not)"}},
      {"record-mismatch",
       with([&](auto& f) {
         std::vector<uint8_t> two = flashFrom({fw("lumiqo2.hex")});
         std::copy(two.begin() + p2, two.begin() + p2 + 0x4000, f.begin() + p2);
         bsl_record_write(f.data() + status, 1, BslStatusRecord{256, 0x12345678u, 1});
       }),
       fw("lumiqo2.hex"), 0, {"equal"},
       {"record: length 256, CRC 0x12345678, sequence 1: the flash does NOT match",
        "starts: partition 2 (it is trusted; the status byte names partition 1, which is not)"}},
      {"none", with([&](auto& f) { f[p1 + 4] = 0; }), fw("target-provision-nokey.hex"), 1, {"first at 0x10004004"},
       {"starts: nothing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = keep(std::string("state-") + c.name, c.flash);
    Done v = run({"verify", "--state", dir, c.image});
    EXPECT_EQ(v.rc, c.verifyRc) << v.out << v.err;
    for (const char* t : c.verifyText) EXPECT_NE(v.out.find(t), std::string::npos) << t << "\n" << v.out;
    Done m = run({"flash", "--state", dir});
    EXPECT_EQ(m.rc, 0) << m.err;
    for (const char* t : c.flashText) EXPECT_NE(m.out.find(t), std::string::npos) << t << "\n" << m.out;
  }
  for (const char* cmd : {"verify", "flash"}) {
    std::vector<std::string> args = {cmd, "--state", "/nonexistent-state"};
    if (std::string(cmd) == "verify") args.push_back(fw("lumiqo2.hex"));
    Done d = run(args);
    EXPECT_EQ(d.rc, 2) << cmd;
    EXPECT_NE(d.err.find("no kept flash there"), std::string::npos) << d.err;
  }
}

// The real halvex puts lumiqo2 into partition 2 through the bench's link
// (output dropped); its wait status, or 0 after 30 s without an end.
int halvexToPartition2(const std::string& link) {
  pid_t h = fork();
  if (h == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(HALVEX, HALVEX, "--port", link.c_str(), "--baud", "19200", "--partition", "2", "--timeout", "10",
          fw("lumiqo2.hex").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(h, &st, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return st;
}

// A power cut at the third flash operation of a real update (the third page
// program; a fresh partition 2 needs no erase): one 'power-cut:' line, the
// torn page in the kept flash, the target back in partition 1 100 ms later,
// and the bench running on.
TEST(BenchCommand, PowerCutAtAFlashOpDuringARealUpdate) {
  ASSERT_TRUE(firmwareThere() && exists(fw("lumiqo2.hex")) && exists(HALVEX)) << "images or halvex missing";
  const std::string dir = std::string(TP_DIR) + "/cut-state", link = linkPath("c");
  std::remove((dir + "/target-flash.bin").c_str());
  Proc b = start({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision-nokey.hex"), "--state",
                  dir, "--link", link, "--power-cut-at-flash-op", "3", "--power-cut-tear", "128"},
                 true, XMC_TWIN_WALLTIME);
  std::string line;
  ASSERT_TRUE(b.readLine(line, 5000));
  const int st = halvexToPartition2(link);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "halvex reports the failed update";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  b.say("status");
  ASSERT_TRUE(b.readLine(line, 3000));
  EXPECT_NE(line.find("target:partition 1"), std::string::npos) << "restarted into the old image: " << line;
  EXPECT_NE(line.find("flash-ops 3"), std::string::npos) << line;
  b.say("quit");
  EXPECT_EQ(b.wait(5000), 0) << b.errText;
  EXPECT_EQ(count(b.errText, "power-cut:"), 1u) << b.errText;
  EXPECT_NE(b.errText.find("power-cut: target flash operation 3 (program of page 0x10008200)"), std::string::npos)
      << b.errText;
  EXPECT_NE(b.errText.find("128 of 256 bytes written; power returns in 100 ms"), std::string::npos) << b.errText;
  // The kept flash: pages 1 and 2 whole, page 3 torn after 128 bytes, the status page as before.
  const std::vector<uint8_t> image = flashFrom({fw("lumiqo2.hex")});
  std::ifstream f(dir + "/target-flash.bin", std::ios::binary);
  std::vector<uint8_t> kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(kept.size(), image.size());
  for (uint32_t a = 0x8000; a < 0x8300; ++a)
    ASSERT_EQ(kept[a], a < 0x8280 ? image[a] : 0xFF) << std::hex << "at 0x" << a;
  EXPECT_EQ(kept[0xD000], 1);
  Done v = run({"verify", "--state", dir, fw("lumiqo2.hex")});
  EXPECT_EQ(v.rc, 1);
  EXPECT_NE(v.out.find("first at 0x10008280"), std::string::npos) << v.out;
}

// ---------------------------------------------------------------- plot

namespace {
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The lane group of an SVG that bears the label, or "" if none does.
std::string laneOf(const std::string& svg, const std::string& label) {
  size_t at = svg.find(">" + label + "<");
  if (at == std::string::npos) return "";
  size_t from = svg.rfind("<g class=\"lane\"", at), to = svg.find("</g>", at);
  return from == std::string::npos || to == std::string::npos ? "" : svg.substr(from, to - from);
}

// Well-formed enough for a browser: one root, every element closed in order.
bool wellFormed(const std::string& svg, std::string& why) {
  std::vector<std::string> open;
  for (size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
    size_t end = svg.find('>', at);
    if (end == std::string::npos) return why = "unclosed tag", false;
    std::string tag = svg.substr(at + 1, end - at - 1);
    if (tag[0] == '/') {
      if (open.empty() || open.back() != tag.substr(1)) return why = "</" + tag.substr(1) + "> out of order", false;
      open.pop_back();
    } else if (tag.back() != '/') {
      open.push_back(tag.substr(0, tag.find(' ')));
    }
  }
  if (!open.empty()) return why = "<" + open.back() + "> never closed", false;
  return svg.rfind("<svg", 0) == 0 || (why = "no <svg> root", false);
}
}  // namespace

// A small trace written by hand: 40 back-to-back bytes must be one bar, the
// image lane names its stretches as the trace's comment names the codes (a
// code it leaves out by number), a flash erase is a bar; bad inputs are refused in words.
TEST(PlotCommand, SmallTraceAndRefusals) {
  const std::string dir = std::string(TP_DIR);
  std::string vcd =
      "$timescale 1ns $end\n$scope module gateway $end\n$var wire 8 ! uart_rx $end\n$var wire 8 \" uart_tx $end\n"
      "$var wire 1 # spi_sel $end\n$upscope $end\n$scope module target $end\n$var wire 3 $ image $end\n"
      "$var wire 1 % flash_erase $end\n$var wire 1 & flash_program $end\n$upscope $end\n"
      "$comment target image: 1=boot ROM 3=the app <A&B> 5=flasher (SRAM) $end\n$enddefinitions $end\n"
      "#0\n$dumpvars\nb0 !\nb0 \"\n1#\nb1 $\n0%\n0&\n$end\n#1000\nb11 $\n";
  for (int i = 0; i < 40; ++i) vcd += "#" + std::to_string(100000000 + i * 520833) + "\nb10101010 !\n";
  vcd += "#200000000\nb101 $\n1%\n#220000000\n0%\n1&\n#222000000\n0&\n#300000000\nb10 $\n#400000000\n";
  spit(dir + "/small.vcd", vcd);
  std::remove((dir + "/small.svg").c_str());
  Done d = run({"plot", dir + "/small.vcd", "-o", dir + "/small.svg"});
  ASSERT_EQ(d.rc, 0) << d.err;
  EXPECT_NE(d.out.find("small.svg: 6 lanes"), std::string::npos) << d.out;
  const std::string svg = slurp(dir + "/small.svg");
  std::string why;
  EXPECT_TRUE(wellFormed(svg, why)) << why;
  for (const char* label : {"UART PC \xe2\x86\x92 gateway", "UART gateway \xe2\x86\x92 PC", "SPI (gateway select)",
                            "target image", "flash erase", "flash program"})
    EXPECT_NE(laneOf(svg, label), "") << "no lane " << label;
  EXPECT_EQ(count(laneOf(svg, "UART PC \xe2\x86\x92 gateway"), "<rect"), 2u) << "background + one merged bar";
  EXPECT_EQ(count(laneOf(svg, "flash erase"), "<rect"), 2u);
  const std::string image = laneOf(svg, "target image");
  for (const char* name : {">the app &lt;A&amp;B&gt;<", ">flasher (SRAM)<", ">image 2<"})
    EXPECT_NE(image.find(name), std::string::npos) << name << " in " << image;
  EXPECT_NE(svg.find(">0.40<"), std::string::npos) << "the time axis in seconds (ticks every 0.05 s)";

  spit(dir + "/notvcd.txt", "hello, this is no trace\n");
  spit(dir + "/unknown.vcd", "$timescale 1ns $end\n$scope module x $end\n$var wire 1 ! clk $end\n$upscope $end\n"
                             "$enddefinitions $end\n#0\n0!\n#10\n1!\n");
  struct Row { std::vector<std::string> args; int rc; const char* says; } rows[] = {
      {{"plot", dir + "/absent.vcd"}, 1, "cannot open the file"},
      {{"plot", dir + "/notvcd.txt"}, 1, "not a VCD trace"},
      {{"plot", dir + "/unknown.vcd"}, 1, "no known signals"},
      {{"plot"}, 2, "trace is required"},
      {{"plot", dir + "/small.vcd", "--bogus"}, 2, "bogus"},
  };
  for (const Row& r : rows) {
    Done e = run(r.args);
    EXPECT_EQ(e.rc, r.rc) << r.args.back() << ": " << e.err;
    EXPECT_NE(e.err.find(r.says), std::string::npos) << r.args.back() << ": " << e.err;
  }
}

// The VCD of a real update (halvex over the pty): the target runs partition 1,
// then the flasher in SRAM, then the start-up stage and partition 2, named by
// the map's areas (the bench knows no program's name); pages are programmed
// while the flasher runs; the picture of it is small and names them so.
TEST(BenchCommand, VcdOfARealUpdateShowsImagesAndFlashAndPlots) {
  ASSERT_TRUE(firmwareThere() && exists(fw("lumiqo2.hex")) && exists(HALVEX)) << "images or halvex missing";
  const std::string dir = std::string(TP_DIR), vcd = dir + "/update.vcd", svg = dir + "/update.svg",
                    link = linkPath("v");
  // Held to wall time, as against a person's halvex, so it runs the optimised xmc-twin: a bench
  // running ahead of halvex turns the PC's scheduling gaps into block timeouts of the flasher.
  Proc b = start({"bench", "--gateway", fw("gateway-provision.hex"), "--target", fw("target-provision-nokey.hex"), "--vcd",
                  vcd, "--link", link},
                 true, XMC_TWIN_WALLTIME);
  std::string line;
  ASSERT_TRUE(b.readLine(line, 5000));
  const int st = halvexToPartition2(link);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "halvex updates partition 2";
  // Until the target runs the new image (a loaded machine runs the sanitized bench slowly),
  // and a little more: asked on the bench's input, bounded.
  for (int n = 0; n < 100; ++n) {
    b.say("status");
    ASSERT_TRUE(b.readLine(line, 3000));
    if (line.find("target:partition 2") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  b.say("quit");
  ASSERT_EQ(b.wait(5000), 0) << b.errText;

  // The image signal's values in order (repeats dropped), and the programs seen.
  const std::string text = slurp(vcd);
  std::string imageId, programId;
  std::istringstream in(text);
  std::vector<unsigned> images;
  unsigned programs = 0;
  for (std::string l; std::getline(in, l);) {
    std::istringstream w(l);
    std::string a, b2, c, id, name;
    w >> a;
    if (a == "$var") {
      w >> b2 >> c >> id >> name;
      if (name == "image") imageId = id;
      if (name == "flash_program") programId = id;
    } else if (!imageId.empty() && a[0] == 'b' && (w >> id) && id == imageId) {
      unsigned v = unsigned(std::stoul(a.substr(1), nullptr, 2));
      if (images.empty() || images.back() != v) images.push_back(v);
    } else if (!programId.empty() && a == "1" + programId) {
      ++programs;
    }
  }
  ASSERT_FALSE(imageId.empty()) << text.substr(0, 2000);
  const std::vector<unsigned> expected = {3, 5, 2, 4};  // partition 1, the flasher, start-up stage, partition 2
  auto it = images.begin();
  for (unsigned e : expected) {
    it = std::find(it, images.end(), e);
    ASSERT_NE(it, images.end()) << "image " << e << " missing in the order partition 1, flasher, start-up, partition 2";
  }
  EXPECT_NE(text.find("$comment target image: 0=off 1=boot ROM 2=start-up stage 3=partition 1 4=partition 2 "
                      "5=flasher (SRAM) 6=locked up 7=other $end"),
            std::string::npos)
      << text.substr(0, 2000);
  EXPECT_GE(programs, 2u) << "the image's pages and the status page";

  Done p = run({"plot", vcd, "-o", svg});
  ASSERT_EQ(p.rc, 0) << p.err;
  const std::string pic = slurp(svg);
  std::string why;
  EXPECT_TRUE(wellFormed(pic, why)) << why;
  EXPECT_LT(pic.size(), 80u * 1024) << "a few tens of KB";
  EXPECT_NE(laneOf(pic, "flash program"), "");
  for (const char* name : {">partition 1<", ">flasher (SRAM)<", ">partition 2<"})
    EXPECT_NE(laneOf(pic, "target image").find(name), std::string::npos) << name;
  // The real update, found in the trace: its partition, its image and that it worked.
  EXPECT_NE(p.out.find("update 1 at "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find(": partition 2, image "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find(" bytes CRC 0x"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find(": updated"), std::string::npos) << p.out;
  // The bench stops after the new image has run a while, so its confirm has written too.
  EXPECT_EQ(count(laneOf(pic, "status page writes"), "<rect"), 3u) << "background, the commit's write, the confirm's";
}

namespace {
size_t fileSize(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? size_t(st.st_size) : size_t(-1);
}
std::string freshDir(const std::string& name, mode_t mode = 0700) {
  std::string dir = std::string(TP_DIR) + "/" + name;
  std::string rm = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(rm.c_str()), 0);
  EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
  chmod(dir.c_str(), mode);
  return dir;
}
}  // namespace

// Another user on the machine plants links, FIFOs and odd files where the
// bench keeps its state or its link: each is refused with the reason (exit
// 2, nothing written through a link), or written around safely.
TEST(BenchCommand, HostileStateDirectoriesAndLinksAreRefusedOrWrittenAround) {
  ASSERT_TRUE(firmwareThere()) << "firmware images missing in " << XFU_FIRMWARE_DIR;
  const std::string victim = std::string(TP_DIR) + "/victim.txt";
  const size_t kFlash = 0x1000 + 200 * 1024;
  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // returns the state directory ("" for none)
    std::vector<std::string> extra;
    int rc;
    const char* message;
  };
  auto linkIn = [&](const std::string& dir, const std::string& name) {
    EXPECT_EQ(symlink(victim.c_str(), (dir + "/" + name).c_str()), 0);
    return dir;
  };
  const std::string plainFile = std::string(TP_DIR) + "/link-is-a-file", otherLink = std::string(TP_DIR) + "/link-to-file",
                    staleLink = std::string(TP_DIR) + "/link-stale";
  const std::vector<Case> cases = {
      {"a link planted at the old temporary name",
       [&] { return linkIn(freshDir("hostile-tmp"), "target-flash.bin.tmp"); }, {}, 0, "stopped:"},
      {"a link planted at the state file", [&] { return linkIn(freshDir("hostile-link"), "target-flash.bin"); }, {}, 2,
       "is a symbolic link"},
      {"a directory at the state file",
       [&] {
         std::string d = freshDir("hostile-subdir");
         mkdir((d + "/target-flash.bin").c_str(), 0700);
         return d;
       },
       {}, 2, "is a directory"},
      {"a FIFO at the state file",
       [&] {
         std::string d = freshDir("hostile-fifo");
         mkfifo((d + "/target-flash.bin").c_str(), 0600);
         return d;
       },
       {}, 2, "is a FIFO"},
      {"a state file of the wrong size",
       [&] {
         std::string d = freshDir("hostile-short");
         std::ofstream(d + "/target-flash.bin") << std::string(53504, '\xff');
         return d;
       },
       {}, 2, "holds 53504 bytes where 208896 are expected"},
      {"a state directory anyone may write", [&] { return freshDir("hostile-open", 0777); }, {}, 2,
       "writable by others (mode 0777)"},
      {"a state directory of another user",
       [&] {
         std::string d = freshDir("hostile-owner");
         if (geteuid() == 0) {
           EXPECT_EQ(chown(d.c_str(), 4242, 4242), 0);
         }
         return d;
       },
       {}, geteuid() == 0 ? 2 : 0, geteuid() == 0 ? "owned by user id 4242" : "stopped:"},
      {"--link at a regular file",
       [&] {
         std::ofstream(plainFile) << "keep me";
         return std::string();
       },
       {"--link", plainFile}, 2, "exists and is not a link"},
      {"--link at a link to a file",
       [&] {
         unlink(otherLink.c_str());
         EXPECT_EQ(symlink(victim.c_str(), otherLink.c_str()), 0);
         return std::string();
       },
       {"--link", otherLink}, 2, "symbolic link this program did not make"},
      {"--vcd at a planted link",
       [&] {
         unlink(otherLink.c_str());
         EXPECT_EQ(symlink(victim.c_str(), otherLink.c_str()), 0);
         return std::string();
       },
       {"--vcd", otherLink}, 2, "it is a symbolic link"},
      {"--trace-io at a planted link",
       [&] {
         unlink(otherLink.c_str());
         EXPECT_EQ(symlink(victim.c_str(), otherLink.c_str()), 0);
         return std::string();
       },
       {"--trace-io", otherLink}, 2, "it is a symbolic link"},
      {"--link at a stale link of an earlier bench",
       [&] {
         unlink(staleLink.c_str());
         EXPECT_EQ(symlink("/dev/pts/9999", staleLink.c_str()), 0);
         return std::string();
       },
       {"--link", staleLink}, 0, "stopped:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(victim, std::ios::trunc); }
    std::string dir = c.prepare();
    std::vector<std::string> args = {"bench", "--gateway", fw("gateway-provision.hex"), "--target",
                                     fw("target-provision-nokey.hex"), "--seconds", "0.05", "--no-realtime"};
    if (!dir.empty()) args.insert(args.end(), {"--state", dir});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Done d = run(args, 10000);
    EXPECT_EQ(d.rc, c.rc) << d.err;
    EXPECT_NE(d.err.find(c.message), std::string::npos) << d.err;
    EXPECT_EQ(fileSize(victim), 0u) << "nothing written through a link";
    if (c.rc == 0 && !dir.empty()) {
      EXPECT_EQ(fileSize(dir + "/target-flash.bin"), kFlash);
    }
    if (c.rc == 2 && !dir.empty()) {
      EXPECT_EQ(d.out.find("pty:"), std::string::npos) << "refused before the pty";
    }
  }
  EXPECT_EQ(fileSize(plainFile), 7u) << "--link left the file alone";
  EXPECT_EQ(readLink(otherLink), victim);
}

// Every input of xmc-twin is a regular file of a plausible size, or refused
// with the reason; nothing blocks on a FIFO or reads a device for ever.
TEST(StateCommands, InputsThatAreNotPlausibleFilesAreRefused) {
  ASSERT_TRUE(firmwareThere()) << "firmware images missing in " << XFU_FIRMWARE_DIR;
  const std::string fifo = std::string(TP_DIR) + "/input.fifo", dir = std::string(TP_DIR);
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string kept = keep("state-inputs", flashFrom({fw("target-provision-nokey.hex")}));
  const std::string longState = freshDir("state-long");
  std::ofstream(longState + "/target-flash.bin") << std::string(0x1000 + 200 * 1024 + 1, '\xff');
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* message;
  };
  const Case cases[] = {
      {{"bench", "--gateway", fifo, "--target", fw("target-provision-nokey.hex")}, 2, "is a FIFO"},
      {{"bench", "--gateway", dir, "--target", fw("target-provision-nokey.hex")}, 2, "is a directory"},
      {{"bench", "--gateway", fw("gateway-provision.hex"), "--target", "/dev/zero"}, 2, "is a device"},
      {{"verify", "--state", kept, "/dev/zero"}, 2, "is a device"},
      {{"verify", "--state", kept, fifo}, 2, "is a FIFO"},
      {{"verify", "--state", longState, fw("target-provision-nokey.hex")}, 2, "holds 208897 bytes"},
      {{"flash", "--state", fifo}, 2, "not a directory"},
      {{"plot", fifo, "-o", dir + "/fifo.svg"}, 1, "is a FIFO"},
      {{"plot", "/dev/zero", "-o", dir + "/zero.svg"}, 1, "is a device"},
      {{"run", "--elf", "/dev/zero"}, 121, "is a device"},
  };
  for (const Case& c : cases) {
    Done d = run(c.args, 10000);
    EXPECT_EQ(d.rc, c.rc) << c.args[0] << " " << c.message << "\n" << d.err;
    EXPECT_NE(d.err.find(c.message), std::string::npos) << d.err;
  }
}

// A GDB port another program holds ends the bench before it announces its
// pty, so nobody starts a session on a bench that is about to go.
TEST(BenchCommand, TakenGdbPortFailsBeforeThePty) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  const std::string good = std::string(TP_DIR) + "/idle.hex";
  Done d = run({"bench", "--gateway", good, "--target", good, "--gdb", "target:" + port}, 10000);
  close(s);
  EXPECT_EQ(d.rc, 2) << d.err;
  EXPECT_NE(d.err.find("cannot listen on TCP port " + port), std::string::npos) << d.err;
  EXPECT_EQ(d.out.find("pty:"), std::string::npos) << d.out;
}

// Updates in a trace: each session of the PC is marked with its partition,
// its image and how it ended (updated: a status write; refused: the reply
// code; interrupted: neither), and status writes (either status page) are a
// lane apart from page writes. The trace is written by hand, as the bench
// writes it.
TEST(PlotCommand, UpdatesAreMarkedWithPartitionImageAndOutcome) {
  const std::string dir = std::string(TP_DIR);
  std::string vcd =
      "$timescale 1ns $end\n$scope module gateway $end\n$var wire 8 ! uart_rx $end\n$var wire 8 \" uart_tx $end\n"
      "$upscope $end\n$scope module target $end\n$var wire 3 $ image $end\n$var wire 1 & flash_program $end\n"
      "$var wire 32 ' flash_page $end\n$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\nb0 !\nb0 \"\nb11 $\n0&\n"
      "b0 '\n$end\n";
  auto bin = [](uint64_t v, int width) {
    std::string b = "b";
    for (int i = width - 1; i >= 0; --i) b += char('0' + ((v >> i) & 1));
    return b;
  };
  uint64_t t = 0;  // ms
  std::map<uint64_t, std::string> at;  // ns -> value lines
  auto pcBytes = [&](const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i, ++t) at[t * 1000000] += bin(b[i], 8) + " !\n";
  };
  auto header = [&](uint8_t mode, uint32_t value, uint32_t length = 0, uint32_t crc = 0) {
    uint8_t h[BSL_HEADER_LEN];
    if (mode == BSL_MODE_PROGRAM) bsl_build_program_header(h, value, length, crc);
    else bsl_build_header(h, mode, value);
    pcBytes(h, sizeof h);
  };
  auto reply = [&](uint8_t code) { at[t++ * 1000000] += bin(code, 8) + " \"\n"; };
  auto program = [&](uint32_t page) {
    at[t * 1000000] += bin(page, 32) + " '\n1&\n";
    t += 5;
    at[t++ * 1000000] += "0&\n";
  };
  const uint8_t start = BSL_START_BYTE;
  // 1: partition 2, two pages and the second status page: updated.
  pcBytes(&start, 1);
  header(BSL_MODE_SELECT_PARTITION, bsl_select_value(2));
  header(BSL_MODE_PROGRAM, BSL_PARTITION2_START, 512, 0x12345678);
  program(BSL_PARTITION2_START);
  program(BSL_PARTITION2_START + 256);
  program(0x1000D100);
  reply(BSL_ACK);
  t += 3000;
  // 2: partition 1, refused at the select with 0xE8.
  pcBytes(&start, 1);
  header(BSL_MODE_SELECT_PARTITION, bsl_select_value(1));
  reply(BSL_ERR_PARTITION);
  t += 3000;
  // 3: partition 2, one page, then nothing more (a power cut, a pulled cable).
  pcBytes(&start, 1);
  header(BSL_MODE_SELECT_PARTITION, bsl_select_value(2));
  header(BSL_MODE_PROGRAM, BSL_PARTITION2_START, 256, 0xCAFEF00D);
  program(BSL_PARTITION2_START);
  t += 3000;
  for (const auto& [ns, lines] : at) vcd += "#" + std::to_string(ns) + "\n" + lines;
  vcd += "#" + std::to_string(t * 1000000) + "\n";
  spit(dir + "/updates.vcd", vcd);
  Done d = run({"plot", dir + "/updates.vcd", "-o", dir + "/updates.svg"});
  ASSERT_EQ(d.rc, 0) << d.err;
  for (const char* line : {"update 1 at 0.000 s: partition 2, image 512 bytes CRC 0x12345678: updated",
                           "update 2 at 3.052 s: partition 1: refused (0xE8)",
                           "update 3 at 6.070 s: partition 2, image 256 bytes CRC 0xCAFEF00D: interrupted after 1 "
                           "page(s)"})
    EXPECT_NE(d.out.find(line), std::string::npos) << line << "\n" << d.out;
  const std::string svg = slurp(dir + "/updates.svg");
  std::string why;
  EXPECT_TRUE(wellFormed(svg, why)) << why;
  EXPECT_NE(svg.find(">3 updates: partition 2: updated; partition 1: refused (0xE8); partition 2: interrupted after 1 "
                     "page(s) ("),
            std::string::npos)
      << "the title says what ran";
  EXPECT_NE(laneOf(svg, "updates").find("image 512 bytes CRC 0x12345678: updated"), std::string::npos);
  EXPECT_EQ(count(laneOf(svg, "updates"), "<rect"), 4u) << "background + one mark per update";
  EXPECT_EQ(count(laneOf(svg, "status page writes"), "<rect"), 2u) << "background + the one status write";
  EXPECT_EQ(count(laneOf(svg, "flash program"), "<rect"), 3u) << "background + pages of updates 1 and 3";
  EXPECT_NE(laneOf(svg, "updates").find("interrupted after 1 page(s)"), std::string::npos);
}
