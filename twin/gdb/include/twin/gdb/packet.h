// The GDB remote serial protocol's framing: "$payload#cc" with a modulo-256
// checksum, '+'/'-' acknowledgements, 0x03 as an interrupt outside packets,
// and '}' escapes (byte ^ 0x20) for '#', '$', '}' and '*' inside payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace twin::gdb {

// Bytes from GDB, one at a time, to events.
class PacketReader {
 public:
  enum class Event { None, Packet, Interrupt, Ack, Nak, Bad };
  // Payloads longer than this are refused (the size the server announces).
  static constexpr size_t kMaxPayload = 4096;

  Event feed(uint8_t byte);
  // The unescaped payload of the last Packet.
  const std::string& payload() const { return payload_; }
  // Why the last Bad: for the log.
  const std::string& error() const { return error_; }

 private:
  enum class State { Idle, Data, Escape, Check1, Check2 };
  State state_ = State::Idle;
  std::string payload_, error_;
  uint8_t sum_ = 0, check_ = 0;
  bool overflow_ = false;
  Event bad(const std::string& why);
};

// "$" + escaped payload + "#" + checksum.
std::string encodePacket(const std::string& payload);

std::string toHex(const uint8_t* data, size_t n);
std::string toHex(const std::string& text);
// Whole string of hex digit pairs; false on anything else.
bool fromHex(const std::string& hex, std::vector<uint8_t>& out);
// A hexadecimal number from pos up to the first other character; pos
// advances past it. False if there are no digits or more than 16.
bool parseHex(const std::string& s, size_t& pos, uint64_t& value);

}  // namespace twin::gdb
