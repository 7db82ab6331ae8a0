// Win32 serial port: exclusive, synchronous, with explicit COMMTIMEOUTS so
// that no read or write waits without a bound.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "halvex/com.h"
#include "com_internal.h"

namespace {


void SayLastError(char* why, size_t whySize, const char* what, const char* device) {
  char text[160] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, GetLastError(), 0, text,
                 sizeof(text), nullptr);
  for (size_t n = std::strlen(text); n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'); --n) text[n - 1] = 0;
  COM_Say(why, whySize, "%s %s: %s", what, device, text);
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
    if (!WriteFile(handle_, data, static_cast<DWORD>(length), &dwNumOfBytes, nullptr)) NoteFailure();
  }

  bool ReadByte(uint8_t* byte, uint32_t timeoutMs) override {
    if (failed_) return false;
    if (!SetReadBound(timeoutMs)) {
      NoteFailure();
      return false;
    }
    DWORD dwNumOfBytes = 0;
    if (!ReadFile(handle_, byte, 1, &dwNumOfBytes, nullptr)) {
      NoteFailure();
      return false;
    }
    if (dwNumOfBytes == 1) return true;
    // No byte within the bound: a port whose device has gone fails this too.
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(handle_, &errors, &stat)) NoteFailure();
    return false;
  }

  // The one place that discards stale input (COM_Init and every handshake).
  void Flush() override {
    if (!failed_) PurgeComm(handle_, PURGE_RXCLEAR | PURGE_TXCLEAR);
  }

  bool Failed() const override { return failed_; }

  void SleepMs(uint32_t ms) override { Sleep(ms); }

 private:
  // A removed adapter or a closed line fails every call from then on; a
  // call cut short by Ctrl-C (ERROR_OPERATION_ABORTED) is not a lost port.
  void NoteFailure() {
    const DWORD e = GetLastError();
    if (e != ERROR_OPERATION_ABORTED) failed_ = true;
  }

  HANDLE handle_;
  uint32_t readBound_ = 0xFFFFFFFFu;
  bool failed_ = false;
};

}  // namespace

std::unique_ptr<SerialLink> COM_OpenDevice(const std::string& device, const char* name, int32_t baudRate,
                                           uint32_t readTimeoutMs, char* why, size_t whySize,
                                           TPortFault* fault) {
  HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_WRITE_THROUGH, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *fault = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? TPortFault::Busy
             : error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? TPortFault::Missing
                                                                               : TPortFault::Settings;
    SetLastError(error);
    SayLastError(why, whySize, "cannot open", name);
    return nullptr;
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
    *fault = TPortFault::Baud;
    SayLastError(why, whySize, "the driver refused the line settings (baud rate, 8N1) of", name);
    CloseHandle(handle);
    return nullptr;
  }
  if (!SetCommMask(handle, EV_RXCHAR)) {
    SayLastError(why, whySize, "cannot set the event mask of", name);
    CloseHandle(handle);
    return nullptr;
  }
  auto serial = std::make_unique<Win32Serial>(handle);
  // Bytes left in the driver from an earlier run would be read as the
  // handshake's echo.
  serial->Flush();
  if (!serial->SetReadBound(readTimeoutMs)) {
    SayLastError(why, whySize, "cannot set the time-outs of", name);
    return nullptr;  // the destructor closes the handle
  }
  return serial;
}
