// Port names and the list of ports, for both operating systems.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "halvex/com.h"
#include "com_internal.h"
#include "halvex/errors.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#endif

// Turns a port name as a user types it into an open link, and tells which ports exist and who else
// holds one. Opening runs in one direction: the name is checked and mapped to a device path, the
// device is opened by COM_OpenDevice, and the TComPort takes ownership. Failures are reported as a
// result code, a fault kind and a sentence in the caller's buffer. The two listing functions touch
// no TComPort and read what the operating system publishes; what they cannot read is left out, not
// reported.
void COM_Say(char* why, size_t whySize, const char* format, ...) {
  if (why == nullptr || whySize == 0) return;
  va_list args;
  va_start(args, format);
  // Text longer than the buffer is cut but still terminated, since whySize is at least 1 here.
  std::vsnprintf(why, whySize, format, args);
  va_end(args);
}

namespace {


#ifndef _WIN32
// "COMn", n from 1, at most three digits: the DOS name of /dev/ttyS<n-1>.
bool IsDosComName(const char* name) {
  // The length test comes first, so the fixed indexes up to name[3] below are within the string.
  if (std::strlen(name) < 4 || std::strlen(name) > 6) return false;
  if ((name[0] != 'C' && name[0] != 'c') || (name[1] != 'O' && name[1] != 'o') || (name[2] != 'M' && name[2] != 'm'))
    return false;
  // The first digit may not be 0: "COM1" and "COM999" pass, "COM0" and "COM01" do not and are
  // treated as plain device names.
  return name[3] >= '1' && name[3] <= '9' && std::strspn(name + 3, "0123456789") == std::strlen(name + 3);
}

std::string ReadLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  // A file that cannot be opened leaves the line empty, so callers see a missing attribute as an
  // empty string.
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}
#endif

}  // namespace

// On Windows the device prefix is put before every name, because COM10 and above cannot be opened
// without it. *device is emptied first and stays empty when the name is refused.
bool COM_DeviceName(const char* name, std::string* device, char* why, size_t whySize) {
  device->clear();
  if (name == nullptr || name[0] == '\0') {
    COM_Say(why, whySize, "no port name given");
    return false;
  }
  for (const char* p = name; *p != '\0'; ++p) {
    // Without the cast, bytes above 0x7F would be negative where char is signed, and a UTF-8 name
    // would be refused.
    if (static_cast<unsigned char>(*p) < 0x20) {
      COM_Say(why, whySize, "the port name holds a control character");
      return false;
    }
  }
#ifdef _WIN32
  *device = std::string("\\\\.\\") + name;
#else
  // A name with a slash is taken as a path unchanged; otherwise "COM3" becomes /dev/ttyS2 and
  // "ttyUSB0" becomes /dev/ttyUSB0.
  if (std::strchr(name, '/') != nullptr) {
    *device = name;
  } else if (IsDosComName(name)) {
    *device = "/dev/ttyS" + std::to_string(std::atoi(name + 3) - 1);
  } else {
    *device = std::string("/dev/") + name;
  }
#endif
  return true;
}

uint32_t COM_Init(TComPort* port, const char* name, int32_t baudRate, char* why, size_t whySize,
                  TPortFault* fault) {
  // The old port is released before the new one is opened, so the same device can be reopened.
  // After a failure the port has no link at all.
  port->owned.reset();
  port->link = nullptr;
  TPortFault ignored = TPortFault::None;
  if (fault == nullptr) fault = &ignored;
  *fault = TPortFault::None;
  std::string device;
  if (!COM_DeviceName(name, &device, why, whySize)) {
    *fault = TPortFault::BadName;
    return HOST_ERR_COM_INIT;
  }
  // readTimeoutMs is handed over here, so it has to be set before COM_Init is called.
  std::unique_ptr<SerialLink> link =
      COM_OpenDevice(device, name, baudRate, port->readTimeoutMs, why, whySize, fault);
  if (link == nullptr) {
    if (*fault == TPortFault::None) *fault = TPortFault::Settings;
    return HOST_ERR_COM_INIT;
  }
  port->owned = std::move(link);
  // link only borrows the object that owned holds. Moving the TComPort keeps it valid, because the
  // object itself stays where it is.
  port->link = port->owned.get();
  return 0;
}

// A link the caller supplied is only forgotten, not deleted; a second call does nothing more.
uint32_t COM_Close(TComPort* port) {
  port->link = nullptr;
  port->owned.reset();
  return 0;
}

#ifdef __linux__
namespace {

// The pseudo-terminal index of a /dev/pts/N device, or -1.
long PtyIndex(const std::string& device) {
  std::error_code ec;
  // Symbolic links are resolved first, so an alias that points to /dev/pts/5 also gives 5.
  const std::string real = std::filesystem::canonical(device, ec).string();
  if (ec || real.rfind("/dev/pts/", 0) != 0) return -1;
  const std::string n = real.substr(9);
  return !n.empty() && std::strspn(n.c_str(), "0123456789") == n.size() ? std::atol(n.c_str()) : -1;
}

// Whether the descriptor `fd` of process directory `proc` is the master side
// of pseudo-terminal `index` (its fdinfo names the index).
bool HoldsPtyMaster(const std::filesystem::path& proc, const std::string& fd, long index) {
  std::ifstream info(proc / "fdinfo" / fd);
  std::string key;
  long value = -1;
  // The file is read word by word; an unreadable file or an entry without the index ends the loop
  // and gives false.
  while (info >> key) {
    if (key == "tty-index:" && info >> value) return value == index;
  }
  return false;
}

}  // namespace
#endif

// Entries read "name (pid N)". Outside Linux the list is empty, and a process whose descriptors
// may not be read is not listed.
std::vector<std::string> COM_OtherUsers(const std::string& device, size_t max) {
  std::vector<std::string> users;
#ifdef __linux__
  struct stat want {};
  if (stat(device.c_str(), &want) != 0 || !S_ISCHR(want.st_mode)) return users;
  std::error_code ec;
  // halvex itself and the program that started it (a script, a test) do
  // not compete for the line's bytes; nor does the program holding a
  // pseudo-terminal's master side (an emulated board, socat): it is the
  // line's other end, even where it keeps the slave side open too.
  const std::string self = std::to_string(getpid());
  const std::string parent = std::to_string(getppid());
  const long pty = PtyIndex(device);
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || std::strspn(pid.c_str(), "0123456789") != pid.size() || pid == self || pid == parent) continue;
    std::error_code fdEc;
    bool uses = false, otherEnd = false;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdEc)) {
      struct stat got {};
      if (stat(fd.path().c_str(), &got) != 0 || !S_ISCHR(got.st_mode)) continue;
      // Device numbers are compared, not paths, so a process that opened the port through another
      // name is found too.
      if (got.st_rdev == want.st_rdev) uses = true;
      if (pty >= 0 && HoldsPtyMaster(proc.path(), fd.path().filename().string(), pty)) otherEnd = true;
    }
    if (uses && !otherEnd) users.push_back(ReadLine(proc.path() / "comm") + " (pid " + pid + ")");
    if (users.size() >= max) break;
  }
#else
  (void)device;
  (void)max;
#endif
  return users;
}

// sysRoot replaces /sys in the Linux branch, so a prepared directory tree can stand in for it; the
// other systems ignore it.
std::vector<TPortInfo> COM_ListPorts(const char* sysRoot) {
  std::vector<TPortInfo> ports;
#ifdef _WIN32
  (void)sysRoot;
  std::vector<char> names(65536);
  const DWORD n = QueryDosDeviceA(nullptr, names.data(), static_cast<DWORD>(names.size()));
  // The names lie end to end, each with its own terminator, and an empty name closes the list. A
  // failed query returns 0 and the loop does not run.
  for (DWORD at = 0; at < n && names[at] != '\0'; at += static_cast<DWORD>(std::strlen(&names[at])) + 1) {
    const char* name = &names[at];
    if (std::strncmp(name, "COM", 3) != 0 || std::strspn(name + 3, "0123456789") != std::strlen(name + 3) ||
        name[3] == '\0')
      continue;
    char target[512] = "";
    QueryDosDeviceA(name, target, sizeof(target));
    TPortInfo info;
    info.name = name;
    info.description = target;
    // On-board UARTs are \Device\Serial<n>; adapters bring their own drivers.
    info.usb = std::strncmp(target, "\\Device\\Serial", 14) != 0;
    ports.push_back(info);
  }
#elif defined(__APPLE__)
  (void)sysRoot;
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/dev", ec)) {
    const std::string n = e.path().filename().string();
    // macOS shows a serial port as both tty.* and cu.*; taking one kind lists it once, and opening
    // cu.* does not wait for carrier.
    if (n.rfind("cu.", 0) != 0) continue;
    TPortInfo info;
    info.name = e.path().string();
    info.usb = n.find("usb") != std::string::npos;
    info.description = info.usb ? "USB serial" : "serial";
    ports.push_back(info);
  }
#else
  namespace fs = std::filesystem;
  const fs::path root = sysRoot != nullptr ? sysRoot : "/sys";
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(root / "class" / "tty", ec)) {
    const fs::path deviceLink = e.path() / "device";
    if (!fs::exists(deviceLink, ec)) continue;  // virtual terminals, ptys
    // The real path is needed for the climb below: its parents are the hardware the port hangs on,
    // not the class directory.
    const fs::path device = fs::canonical(deviceLink, ec);
    if (ec) continue;
    const std::string subsystem = fs::read_symlink(device / "subsystem", ec).filename().string();
    ec.clear();
    // serial8250 registers placeholders for every legacy port, present or not.
    if (subsystem == "platform") continue;
    TPortInfo info;
    info.name = "/dev/" + e.path().filename().string();
    // The USB ids belong to the adapter, some levels above the port's own device directory, so the
    // search walks upwards and stops at the root.
    for (fs::path up = device; !up.empty() && up != up.root_path() && up != root; up = up.parent_path()) {
      if (!fs::exists(up / "idVendor", ec)) continue;
      info.usb = true;
      std::string d = "USB " + ReadLine(up / "idVendor") + ":" + ReadLine(up / "idProduct");
      for (const char* field : {"manufacturer", "product"}) {
        const std::string v = ReadLine(up / field);
        if (!v.empty()) d += " " + v;
      }
      const std::string serial = ReadLine(up / "serial");
      if (!serial.empty()) d += ", serial " + serial;
      info.description = d;
      // The nearest ancestor with ids is the adapter itself; going on would reach the hub it is
      // plugged into.
      break;
    }
    if (!info.usb) info.description = subsystem.empty() ? "serial" : subsystem + " serial";
    ports.push_back(info);
  }
  // Directory order is arbitrary. The sort is by text, so ttyUSB10 comes before ttyUSB2.
  std::sort(ports.begin(), ports.end(), [](const TPortInfo& a, const TPortInfo& b) { return a.name < b.name; });
#endif
  return ports;
}
