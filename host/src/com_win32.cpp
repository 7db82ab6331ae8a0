// Win32 serial port: exclusive, synchronous, with explicit COMMTIMEOUTS so
// that no read or write waits without a bound.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "halvex/com.h"
#include "halvex/errors.h"

namespace {

void Say(char* why, size_t whySize, const char* format, ...) {
  if (why == nullptr || whySize == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(why, whySize, format, args);
  va_end(args);
}

void SayLastError(char* why, size_t whySize, const char* what, const char* device) {
  char text[160] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                 sizeof(text), nullptr);
  for (size_t n = std::strlen(text); n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'); --n) text[n - 1] = 0;
  Say(why, whySize, "%s %s: %s", what, device, text);
}

class Win32Serial final : public SerialLink {
 public:
  explicit Win32Serial(HANDLE handle) : handle_(handle) {}
  ~Win32Serial() override { CloseHandle(handle_); }

  bool SetReadBound(uint32_t timeoutMs) {
    if (timeoutMs == readBound_) return true;
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 0;
    t.ReadTotalTimeoutMultiplier = 0;
    t.ReadTotalTimeoutConstant = timeoutMs == 0 ? 1 : timeoutMs;  // 0 would mean "wait forever"
    t.WriteTotalTimeoutMultiplier = 2;
    t.WriteTotalTimeoutConstant = 5000;
    if (!SetCommTimeouts(handle_, &t)) return false;
    readBound_ = timeoutMs;
    return true;
  }

  void Write(const uint8_t* data, size_t length) override {
    DWORD dwNumOfBytes = 0;
    WriteFile(handle_, data, static_cast<DWORD>(length), &dwNumOfBytes, nullptr);
  }

  bool ReadByte(uint8_t* byte, uint32_t timeoutMs) override {
    if (!SetReadBound(timeoutMs)) return false;
    DWORD dwNumOfBytes = 0;
    if (!ReadFile(handle_, byte, 1, &dwNumOfBytes, nullptr)) return false;
    return dwNumOfBytes == 1;
  }

  void SleepMs(uint32_t ms) override { Sleep(ms); }

 private:
  HANDLE handle_;
  uint32_t readBound_ = 0xFFFFFFFFu;
};

}  // namespace

bool COM_DeviceName(const char* name, char (&out)[COM_PORT_STRING_LEN]) {
  const int written = std::snprintf(out, sizeof(out), "\\\\.\\%s", name);
  if (written < 0 || static_cast<size_t>(written) >= sizeof(out)) {
    out[0] = '\0';
    return false;
  }
  return true;
}

uint32_t COM_Init(TComPort* port, const char* name, int32_t baudRate, char* why, size_t whySize) {
  port->owned.reset();
  port->link = nullptr;
  char portString[COM_PORT_STRING_LEN];
  if (name == nullptr || name[0] == '\0') {
    Say(why, whySize, "no port name given");
    return HOST_ERR_COM_INIT;
  }
  if (!COM_DeviceName(name, portString)) {
    Say(why, whySize, "the port name \"%.40s%s\" is too long: at most %u characters fit", name,
        std::strlen(name) > 40 ? "..." : "", static_cast<unsigned>(COM_PORT_STRING_LEN - 5));
    return HOST_ERR_COM_INIT;
  }
  HANDLE handle = CreateFileA(portString, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_WRITE_THROUGH, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    SayLastError(why, whySize, "cannot open", name);
    return HOST_ERR_COM_INIT;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  GetCommState(handle, &dcb);
  dcb.BaudRate = static_cast<DWORD>(baudRate);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  if (!SetCommState(handle, &dcb)) {
    SayLastError(why, whySize, "the driver refused the line settings (baud rate, 8N1) of", name);
    CloseHandle(handle);
    return HOST_ERR_COM_INIT;
  }
  if (!SetCommMask(handle, EV_RXCHAR)) {
    SayLastError(why, whySize, "cannot set the event mask of", name);
    CloseHandle(handle);
    return HOST_ERR_COM_INIT;
  }
  // Bytes left in the driver from an earlier run would be read as the
  // handshake's echo.
  PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  auto serial = std::make_unique<Win32Serial>(handle);
  if (!serial->SetReadBound(port->readTimeoutMs)) {
    SayLastError(why, whySize, "cannot set the time-outs of", name);
    return HOST_ERR_COM_INIT;  // the destructor closes the handle
  }
  port->owned = std::move(serial);
  port->link = port->owned.get();
  return 0;
}

uint32_t COM_Close(TComPort* port) {
  port->link = nullptr;
  port->owned.reset();
  return 0;
}
