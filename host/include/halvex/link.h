// The one interface between the loader logic and the outside world.
//
// The block sender and the HEX download driver see nothing but a SerialLink:
// write a buffer, read one byte within a bound, sleep. The console program
// plugs in the operating system's serial port (halvex/com.h); a test bench or
// the emulator plugs in its own link and may run it in virtual time, because
// every pause and every read bound of a download goes through this interface.
#ifndef HALVEX_LINK_H
#define HALVEX_LINK_H

#include <cstddef>
#include <cstdint>
#include <memory>

class SerialLink {
 public:
  virtual ~SerialLink() = default;

  // Hands the whole buffer to the line and returns when it has been accepted.
  // Failures are not reported: a lost or short write shows up as a wrong or
  // missing reply, which is how the protocol detects it.
  virtual void Write(const uint8_t* data, size_t length) = 0;

  // Waits at most timeoutMs for one byte. Returns true and stores it in *byte
  // when one arrived; false when the bound passed or the line failed.
  virtual bool ReadByte(uint8_t* byte, uint32_t timeoutMs) = 0;

  // Pauses for ms milliseconds of the link's clock.
  virtual void SleepMs(uint32_t ms) = 0;
};

// Default bound for every reply read: well above the partition erase, which is
// the slowest thing the target does before it answers.
inline constexpr uint32_t HALVEX_DEFAULT_READ_TIMEOUT_MS = 10000;

// No byte was delivered by the last reply read.
inline constexpr int HALVEX_NO_REPLY = -1;

// The port object of one run. Holds no global state, so two downloads can run
// side by side in one process on two TComPort objects.
struct TComPort {
  // Where every byte goes. COM_Init points it at the OS port it opened; a
  // caller with its own link sets it directly (and leaves `owned` empty).
  SerialLink* link = nullptr;
  // The OS port opened by COM_Init; released by COM_Close.
  std::unique_ptr<SerialLink> owned;
  // Bound of every reply read.
  uint32_t readTimeoutMs = HALVEX_DEFAULT_READ_TIMEOUT_MS;
  // The byte the last reply read delivered, or HALVEX_NO_REPLY; lets the
  // front end tell a silent line from a wrong answer.
  int lastReply = HALVEX_NO_REPLY;
};

#endif  // HALVEX_LINK_H
