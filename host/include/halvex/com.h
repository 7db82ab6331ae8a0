// The operating system's serial port behind TComPort (Win32 or POSIX termios,
// chosen at build time), the port names it accepts and the ports it can list.
#ifndef HALVEX_COM_H
#define HALVEX_COM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "halvex/link.h"

// Why a port could not be used, so the advice can fit the cause.
enum class TPortFault : uint8_t {
  None,
  BadName,    // not a possible port name
  Missing,    // no such device
  NoAccess,   // no permission
  Busy,       // another program holds it (another halvex, a terminal)
  NotSerial,  // the device is not a serial port
  Baud,       // the rate is not one the driver takes
  Settings,   // the driver refused the line settings
};

// Opens `name` exclusively at `baudRate`, 8N1, no flow control, DTR and RTS
// inactive, stale input discarded. 0, or HOST_ERR_COM_INIT with the port left
// closed; when `why` is given it then holds one line saying what went wrong.
uint32_t COM_Init(TComPort* port, const char* name, int32_t baudRate, char* why = nullptr,
                  size_t whySize = 0, TPortFault* fault = nullptr);

// Other programs that have `device` open (Linux: from /proc; neither halvex,
// the program that started it, nor the one holding a pseudo-terminal's
// master side), as
// "name (pid N)", at most `max`; empty where the system does not tell. A
// terminal that shares the line takes the board's answers.
std::vector<std::string> COM_OtherUsers(const std::string& device, size_t max = 3);

// Releases the port opened by COM_Init. Always 0.
uint32_t COM_Close(TComPort* port);

// The one place where a typed port name is checked and turned into the
// device COM_Init opens; any length. Windows: "\\.\" + name. POSIX: a path
// ("/dev/ttyUSB0") as given, "COMn" as /dev/ttyS<n-1>, any other bare name
// under /dev/. False (with `why`) for a name that cannot be a port.
bool COM_DeviceName(const char* name, std::string* device, char* why = nullptr, size_t whySize = 0);

struct TPortInfo {
  std::string name;         // what --port takes
  std::string description;  // USB vendor:product, maker, product, serial number where known
  bool usb = false;
};

// Serial ports the system knows. Linux: /sys/class/tty (`sysRoot` replaces
// /sys, for tests), platform placeholders (ttyS without hardware) left out;
// macOS: /dev/cu.*; Windows: the COM names of QueryDosDevice.
std::vector<TPortInfo> COM_ListPorts(const char* sysRoot = nullptr);

#endif  // HALVEX_COM_H
