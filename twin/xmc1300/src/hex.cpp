/*
 * Turns Intel HEX text into a map from start address to a run of bytes. The file reader loads the
 * whole file and hands it to the parser, which checks each record and stores its data at the
 * current base plus offset. Records that touch are joined into one segment, and overlap is an
 * error. On failure the result is false with a message, and the image may already hold earlier
 * records.
 */
#include "twin/xmc1300/hex.h"

#include <fstream>
#include <sstream>

namespace twin::xmc1300 {

size_t HexImage::bytes() const {
  size_t n = 0;
  for (const auto& [a, d] : segments) n += d.size();
  return n;
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

bool parseIntelHex(const std::string& text, HexImage& image, std::string& error) {
  image.segments.clear();
  std::istringstream in(text);
  std::string line;
  unsigned lineNo = 0;
  uint32_t base = 0;
  bool ended = false;
  // Captures lineNo by reference, so the message names the line being parsed; blank lines are
  // counted too.
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(lineNo) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) continue;
    if (ended) return fail("data after the end-of-file record");
    if (line[0] != ':') return fail("a record must start with ':'");
    // The shortest record is ':' and ten digits: count, two offset bytes, type and checksum, with
    // no data.
    if (line.size() < 11 || (line.size() - 1) % 2) return fail("record too short or of odd length");
    std::vector<uint8_t> b;
    for (size_t i = 1; i + 1 < line.size(); i += 2) {
      int h = hexDigit(line[i]), l = hexDigit(line[i + 1]);
      if (h < 0 || l < 0) return fail("not a hexadecimal digit");
      b.push_back(uint8_t(h * 16 + l));
    }
    size_t count = b[0];
    if (b.size() != count + 5) return fail("byte count does not match the record length");
    uint8_t sum = 0;
    // The checksum byte is part of the sum, so a good record adds up to 0 modulo 256: 00 00 00 01
    // FF gives 0x100, which wraps to 0.
    for (uint8_t x : b) sum = uint8_t(sum + x);
    if (sum != 0) return fail("checksum mismatch");
    uint32_t offset = uint32_t(b[1]) << 8 | b[2];
    const uint8_t* data = b.data() + 4;
    switch (b[3]) {
      case 0x00: {
        uint32_t addr = base + offset;
        // merge with the segment that ends where this record starts
        auto it = image.segments.upper_bound(addr);
        // upper_bound gives the first segment beyond addr, so only its predecessor can cover or
        // touch addr.
        if (it != image.segments.begin()) {
          auto prev = std::prev(it);
          if (prev->first + prev->second.size() > addr)
            return fail("data overlaps an earlier record");
          if (prev->first + prev->second.size() == addr) {
            // With 16 bytes at 0x100, a record at 0x110 lands here and the segment then ends at
            // 0x120. It must still not reach into the next one.
            prev->second.insert(prev->second.end(), data, data + count);
            it = image.segments.upper_bound(addr);
            if (it != image.segments.end() && prev->first + prev->second.size() > it->first)
              return fail("data overlaps an earlier record");
            break;
          }
        }
        if (it != image.segments.end() && addr + count > it->first) return fail("data overlaps an earlier record");
        image.segments[addr].assign(data, data + count);
        break;
      }
      case 0x01:
        if (count != 0) return fail("end-of-file record with data");
        ended = true;
        break;
      case 0x02:
        if (count != 2) return fail("extended segment address record must hold 2 bytes");
        // Data 10 00 gives base 0x10000 here, but 0x10000000 in a type 04 record.
        base = (uint32_t(data[0]) << 8 | data[1]) << 4;
        break;
      case 0x04:
        if (count != 2) return fail("extended linear address record must hold 2 bytes");
        base = (uint32_t(data[0]) << 8 | data[1]) << 16;
        break;
      // Only the length is checked; the start address is not kept.
      case 0x05:
        if (count != 4) return fail("start linear address record must hold 4 bytes");
        break;
      default: return fail("unsupported record type " + std::to_string(b[3]));
    }
  }
  // A file cut between two lines passes every record check, so only the absent end record reveals
  // it.
  if (!ended) {
    error = "no end-of-file record (type 01): the file is truncated";
    return false;
  }
  return true;
}

bool readIntelHexFile(const std::string& path, HexImage& image, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = path + ": cannot open the file (check the path)";
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (!parseIntelHex(ss.str(), image, error)) {
    error = path + ": not a valid Intel HEX file: " + error;
    return false;
  }
  return true;
}

}  // namespace twin::xmc1300
