// A small ELF32 little-endian ARM loader: the PT_LOAD segments of an
// executable, at their physical (load) addresses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace twin::core {

struct ElfSegment {
  uint32_t paddr = 0;            // load address
  uint32_t vaddr = 0;            // link address
  std::vector<uint8_t> bytes;    // p_memsz bytes: file contents, then zeros
};

struct ElfImage {
  uint32_t entry = 0;
  std::vector<ElfSegment> segments;  // sorted by paddr
  uint32_t lowestAddress() const { return segments.empty() ? 0 : segments.front().paddr; }
};

// Parses an ELF image held in memory. Returns false with a message in error
// for anything that is not a well-formed ELF32 LE ARM executable.
bool parseElf(const std::vector<uint8_t>& file, ElfImage& image, std::string& error);
bool loadElfFile(const std::string& path, ElfImage& image, std::string& error);

}  // namespace twin::core
