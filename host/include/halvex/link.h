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
#include <atomic>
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

  // Discards whatever the line delivered and nobody read yet (the OS ports:
  // tcflush / PurgeComm). A link that keeps no stale input needs nothing here.
  virtual void Flush() {}

  // True once the line itself has gone (hang-up, removed adapter, read or
  // write error): every later read fails at once, so the caller can say so
  // instead of reporting a silent board.
  virtual bool Failed() const { return false; }
};

// Default bound for every reply read: well above the partition erase, which is
// the slowest thing the target does before it answers.
inline constexpr uint32_t HALVEX_DEFAULT_READ_TIMEOUT_MS = 10000;

// No byte was delivered by the last reply read.
inline constexpr int HALVEX_NO_REPLY = -1;

// Bound of each try of the start handshake: the gateway echoes at once and a
// flasher answers ']' within one relayed byte, so a second is plenty.
inline constexpr uint32_t HALVEX_HANDSHAKE_REPLY_MS = 2000;

// Where the target stands, as far as the host knows from the replies so far.
enum class BslPhase : uint8_t {
  Unknown,     // nothing sent yet, or the handshake failed
  HeaderWait,  // the flasher waits for a header (after ']', a select or a refusal)
  DataPhase,   // a program header was accepted: an end block now records the partition
  Committed,   // the end block was acknowledged: the partition is recorded, the target restarts
  Restarting,  // the flasher restarts into the recorded application without writing
};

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
  // Bound of the last reply read (what a "no reply within" message names).
  uint32_t lastBoundMs = HALVEX_DEFAULT_READ_TIMEOUT_MS;
  // Set (from a signal handler, say) to stop at the next safe point: between
  // blocks, or while a reply is awaited. nullptr: never stopped.
  const std::atomic<bool>* cancel = nullptr;
  // What the replies so far mean for the target, and how many pages it
  // acknowledged in this session.
  BslPhase phase = BslPhase::Unknown;
  bool selected = false;  // a select was accepted: the partition has been erased
  uint32_t pagesAcked = 0;
  bool endBlockSent = false;
  bool checkedHeader = false;  // the program header was answered 0x50: the flasher checks its commit  // the end block of a data phase went out: the commit may have happened
};

#endif  // HALVEX_LINK_H
