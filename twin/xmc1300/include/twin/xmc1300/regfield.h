// Named register fields and register-name tables for the peripheral models.
// A Field is a bit position and width; a RegName names the word (or the run of
// words) at an offset of a register block. The models decode their registers
// through the fields, and the same tables name each access for --trace-io.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace twin::xmc1300 {

struct Field {
  uint8_t pos, width;
  constexpr uint32_t lowMask() const { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1; }
  // The field's bits in place.
  constexpr uint32_t mask() const { return lowMask() << pos; }
  // The field's value, right-aligned.
  constexpr uint32_t get(uint32_t reg) const { return (reg >> pos) & lowMask(); }
  // v placed in the field (bits beyond its width dropped).
  constexpr uint32_t put(uint32_t v) const { return (v & lowMask()) << pos; }
  constexpr bool in(uint32_t reg) const { return (reg & mask()) != 0; }
};

// One register, or a run of `count` consecutive words named by format with the
// word's index times `indexScale` (e.g. "TBUF%02u", "IOCR%u" with scale 4).
struct RegName {
  uint32_t off;
  const char* format;
  uint16_t count = 1;
  uint16_t indexScale = 1;
};

// The name of the word at off (word aligned), or "" when the table has none.
template <size_t N>
std::string lookupRegName(const RegName (&table)[N], uint32_t off) {
  for (const RegName& r : table) {
    if (off < r.off || off >= r.off + 4u * r.count) continue;
    if (r.count == 1) return r.format;
    char b[32];
    std::snprintf(b, sizeof b, r.format, unsigned((off - r.off) / 4 * r.indexScale));
    return b;
  }
  return {};
}

}  // namespace twin::xmc1300
