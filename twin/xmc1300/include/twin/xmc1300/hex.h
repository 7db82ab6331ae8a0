// Intel HEX reader for provisioning images: record types 00 (data), 01 (end),
// 02 (extended segment address), 04 (extended linear address), 05 (start
// linear address, ignored); every record's checksum is verified.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace twin::xmc1300 {

struct HexImage {
  // Contiguous runs of bytes by start address (adjacent records merged).
  std::map<uint32_t, std::vector<uint8_t>> segments;
  size_t bytes() const;
};

// Parses text; on failure returns false and error says which line and why.
bool parseIntelHex(const std::string& text, HexImage& image, std::string& error);
// Reads a file; error names the file.
bool readIntelHexFile(const std::string& path, HexImage& image, std::string& error);

}  // namespace twin::xmc1300
