// The operating system's serial port behind TComPort (Win32 or POSIX termios,
// chosen at build time).
#ifndef HALVEX_COM_H
#define HALVEX_COM_H

#include <cstddef>
#include <cstdint>

#include "halvex/link.h"

// Room for the device name built from the typed port name, terminator included.
// Windows: "\\.\" + name, so names of up to 15 characters. POSIX: the device
// path, up to 19 characters.
inline constexpr size_t COM_PORT_STRING_LEN = 20;

// Opens `name` exclusively at `baudRate`, 8N1, no flow control, DTR and RTS
// inactive. 0, or HOST_ERR_COM_INIT with the port left closed; when `why` is
// given it then holds one line saying what went wrong.
//
// POSIX names: a path ("/dev/ttyUSB0") is used as given; "COMn" means
// /dev/ttyS<n-1>; any other bare name is looked up under /dev/.
uint32_t COM_Init(TComPort* port, const char* name, int32_t baudRate, char* why = nullptr,
                  size_t whySize = 0);

// Releases the port opened by COM_Init. Always 0.
uint32_t COM_Close(TComPort* port);

// The device name COM_Init would open for `name`; false when it does not fit
// COM_PORT_STRING_LEN (then nothing is written past `out`).
bool COM_DeviceName(const char* name, char (&out)[COM_PORT_STRING_LEN]);

#endif  // HALVEX_COM_H
