/*
 * Turns GDB's byte stream into events, and replies into framed packets. PacketReader::feed() is a
 * state machine taking one byte per call; payload, running sum and overflow flag live in the
 * reader, so a packet may arrive split over several reads. Payload bytes are unescaped as they are
 * stored, while the checksum covers them as sent, and encodePacket() mirrors this. After
 * Event::Packet the payload stays valid until the next '$' clears it.
 */
#include "twin/gdb/packet.h"

namespace twin::gdb {

namespace {
int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
const char kDigits[] = "0123456789abcdef";
}  // namespace

PacketReader::Event PacketReader::bad(const std::string& why) {
  error_ = why;
  state_ = State::Idle;
  return Event::Bad;
}

PacketReader::Event PacketReader::feed(uint8_t b) {
  switch (state_) {
    case State::Idle:
      switch (b) {
        case '+': return Event::Ack;
        case '-': return Event::Nak;
        case 0x03: return Event::Interrupt;
        case '$':
          state_ = State::Data;
          payload_.clear();
          sum_ = 0;
          overflow_ = false;
          return Event::None;
        default: return Event::None;  // line noise between packets
      }
    case State::Data:
    case State::Escape:
      if (b == '$') {
        // A new packet inside this one: GDB gave up on the old one.
        payload_.clear();
        sum_ = 0;
        overflow_ = false;
        state_ = State::Data;
        // Not through bad(), which would go to Idle and lose the new packet: the state is already
        // Data for its first byte.
        error_ = "packet restarted before its end";
        return Event::Bad;
      }
      // After '}' a '#' is data, so only an unescaped one ends the payload; it is not summed.
      if (b == '#' && state_ == State::Data) {
        state_ = State::Check1;
        return Event::None;
      }
      // Summed before unescaping: '}' 0x03 adds 0x7D + 0x03 = 0x80 but stores the single byte
      // 0x23, '#'.
      sum_ = static_cast<uint8_t>(sum_ + b);
      if (state_ == State::Data && b == '}') {
        state_ = State::Escape;
        return Event::None;
      }
      // An oversized packet is still consumed up to its checksum; in Idle its remaining bytes
      // could pass for acks or an interrupt.
      if (payload_.size() >= kMaxPayload) {
        overflow_ = true;
      } else {
        payload_.push_back(static_cast<char>(state_ == State::Escape ? b ^ 0x20 : b));
      }
      state_ = State::Data;
      return Event::None;
    case State::Check1: {
      int v = hexValue(b);
      if (v < 0) return bad("checksum is not hexadecimal");
      check_ = static_cast<uint8_t>(v << 4);
      state_ = State::Check2;
      return Event::None;
    }
    case State::Check2: {
      int v = hexValue(b);
      if (v < 0) return bad("checksum is not hexadecimal");
      check_ = static_cast<uint8_t>(check_ | v);
      state_ = State::Idle;
      if (overflow_) return bad("packet longer than " + std::to_string(kMaxPayload) + " bytes");
      if (check_ != sum_) return bad("checksum mismatch");
      return Event::Packet;
    }
  }
  return Event::None;
}

std::string encodePacket(const std::string& payload) {
  std::string out = "$";
  uint8_t sum = 0;
  for (char ch : payload) {
    uint8_t c = static_cast<uint8_t>(ch);
    // GDB would take a bare '*' in a reply for run-length encoding.
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out.push_back('}');
      sum = static_cast<uint8_t>(sum + '}');
      c ^= 0x20;
    }
    out.push_back(static_cast<char>(c));
    sum = static_cast<uint8_t>(sum + c);
  }
  // "OK" sums to 0x4F + 0x4B = 0x9A and goes out as "$OK#9a".
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 15]);
  return out;
}

std::string toHex(const uint8_t* data, size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[data[i] >> 4]);
    s.push_back(kDigits[data[i] & 15]);
  }
  return s;
}

std::string toHex(const std::string& text) {
  return toHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// An odd length leaves out untouched; a bad digit leaves the pairs decoded before it.
bool fromHex(const std::string& hex, std::vector<uint8_t>& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(static_cast<uint8_t>(hex[i])), lo = hexValue(static_cast<uint8_t>(hex[i + 1]));
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool parseHex(const std::string& s, size_t& pos, uint64_t& value) {
  value = 0;
  size_t start = pos;
  while (pos < s.size() && hexValue(static_cast<uint8_t>(s[pos])) >= 0) {
    // A 17th digit would shift the top one out of value. "1f,4" from 0 gives 0x1f with pos 2, at
    // the comma.
    if (pos - start == 16) return false;
    value = value << 4 | static_cast<unsigned>(hexValue(static_cast<uint8_t>(s[pos])));
    ++pos;
  }
  return pos > start;
}

}  // namespace twin::gdb
