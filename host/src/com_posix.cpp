// POSIX serial port: raw termios, exclusive, every wait bounded by poll().
// Kept to POSIX plus ioctls guarded by #ifdef, so it builds on macOS too.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "halvex/com.h"
#include "com_internal.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace {

struct BaudEntry {
  int32_t rate;
  speed_t code;
};

// Only rates the system has a constant for; anything else is refused rather
// than silently run at another speed.
const BaudEntry kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
#ifdef B57600
    {57600, B57600},
#endif
#ifdef B115200
    {115200, B115200},
#endif
#ifdef B230400
    {230400, B230400},
#endif
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B500000
    {500000, B500000},
#endif
#ifdef B921600
    {921600, B921600},
#endif
#ifdef B1000000
    {1000000, B1000000},
#endif
};

bool FindBaud(int32_t rate, speed_t* code) {
  for (const BaudEntry& e : kBauds) {
    if (e.rate == rate) {
      *code = e.code;
      return true;
    }
  }
  return false;
}


int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A USB serial adapter holds the bytes it received until its latency timer
// runs out before it hands them to the host (16 ms on FTDI's, Linux's default
// for them): every reply would wait that long, about 2 s of a 16 KB update's
// 128 replies. The driver's low-latency flag makes that 1 ms; a port without
// the request (a pseudo-terminal, a built-in UART's driver) refuses or
// ignores it. True when the flag was set here (and is cleared at close).
bool LowLatency(int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) != 0) return false;
  ss.flags |= ASYNC_LOW_LATENCY;
  return ioctl(fd, TIOCSSERIAL, &ss) == 0;
#else
  (void)fd;
  return false;
#endif
}

void LowLatencyOff(int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0) return;
  ss.flags &= ~ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &ss);
#else
  (void)fd;
#endif
}

class PosixSerial final : public SerialLink {
 public:
  PosixSerial(int fd, const termios& saved, bool lowLatencySet)
      : fd_(fd), saved_(saved), lowLatencySet_(lowLatencySet) {}
  ~PosixSerial() override {
    if (lowLatencySet_) LowLatencyOff(fd_);
    tcsetattr(fd_, TCSANOW, &saved_);
#ifdef TIOCNXCL
    ioctl(fd_, TIOCNXCL);
#endif
    close(fd_);
  }

  void Write(const uint8_t* data, size_t length) override {
    // Bounded so a stalled line can never hang the program; the missing reply
    // then reports the fault.
    if (failed_) return;
    const int64_t deadline = NowMs() + 5000 + static_cast<int64_t>(length) * 2;
    size_t done = 0;
    while (done < length) {
      const ssize_t n = ::write(fd_, data + done, length - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        failed_ = true;
        return;
      }
      const int64_t left = deadline - NowMs();
      if (left <= 0) return;
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }

  bool ReadByte(uint8_t* byte, uint32_t timeoutMs) override {
    if (failed_) return false;
    const int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
      const ssize_t n = ::read(fd_, byte, 1);
      if (n == 1) return true;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        failed_ = true;  // hang-up, removed adapter, I/O error: no byte will ever come
        return false;
      }
      const int64_t left = deadline - NowMs();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0) {
        failed_ = true;
        return false;
      }
      // POLLHUP may come with data still buffered; the next read() tells.
    }
  }

  void Flush() override {
    if (!failed_) tcflush(fd_, TCIFLUSH);
  }

  bool Failed() const override { return failed_; }

  void SleepMs(uint32_t ms) override {
    timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
  termios saved_;
  bool lowLatencySet_;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<SerialLink> COM_OpenDevice(const std::string& device, const char*, int32_t baudRate, uint32_t,
                                           char* why, size_t whySize, TPortFault* fault) {
  const char* portString = device.c_str();
  speed_t speed;
  if (!FindBaud(baudRate, &speed)) {
    COM_Say(why, whySize, "%d Bd is not a baud rate this system's serial driver supports (the board runs at 19200)",
        static_cast<int>(baudRate));
    *fault = TPortFault::Baud;
    return nullptr;
  }
  const int fd = open(portString, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    COM_Say(why, whySize, "cannot open %s: %s", portString, std::strerror(error));
    *fault = error == EBUSY    ? TPortFault::Busy
             : error == EACCES || error == EPERM ? TPortFault::NoAccess
             : error == ENOENT || error == ENODEV || error == ENXIO ? TPortFault::Missing
                                                                  : TPortFault::Settings;
    return nullptr;
  }
  auto fail = [&](const char* what) -> std::unique_ptr<SerialLink> {
    COM_Say(why, whySize, "%s: %s", portString, what);
    close(fd);
    return nullptr;
  };
  if (!isatty(fd)) {
    *fault = TPortFault::NotSerial;
    return fail("not a serial port");
  }
  // Exclusive use: the lock keeps out other programs that honour it; TIOCEXCL
  // keeps out later open() calls by unprivileged programs.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *fault = TPortFault::Busy;
    return fail("the port is in use by another program");
  }
#ifdef TIOCEXCL
  ioctl(fd, TIOCEXCL);
#endif
  termios saved;
  if (tcgetattr(fd, &saved) != 0) return fail("cannot read the line settings");
  termios t = saved;
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
#ifdef CRTSCTS
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 || tcsetattr(fd, TCSANOW, &t) != 0)
    return fail("the driver refused the line settings (baud rate, 8N1)");
  termios check;
  if (tcgetattr(fd, &check) != 0 || cfgetospeed(&check) != speed) {
    *fault = TPortFault::Baud;
    return fail("the driver did not take the baud rate");
  }
#if defined(TIOCMBIC) && defined(TIOCM_DTR) && defined(TIOCM_RTS)
  int lines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd, TIOCMBIC, &lines);  // pseudo-terminals have no modem lines; ignore
#endif
  // Bytes left in the driver from an earlier run would be read as the
  // handshake's echo.
  tcflush(fd, TCOFLUSH);
  auto link = std::make_unique<PosixSerial>(fd, saved, LowLatency(fd));
  link->Flush();
  return link;
}
