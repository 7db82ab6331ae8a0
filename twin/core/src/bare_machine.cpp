/*
 * Turns an ELF image into zero-filled, writable memory blocks around a core and resets that core.
 * Segment ranges are page-rounded, merged with the SRAM range, allocated, filled, then mapped. The
 * bus works directly on the blocks' bytes, so their vectors must not be resized once mapped. The
 * memory queries search the same blocks.
 */
#include "twin/core/bare_machine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "twin/core/scs_regs.h"

namespace twin::core {

BareMachine::BareMachine() : cpu_(Cpu::create()) {}

bool BareMachine::load(const ElfImage& image, std::string& error) {
  if (!blocks_.empty()) {
    error = "machine already loaded";
    return false;
  }
  constexpr uint64_t kPage = 0x1000;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [start, end)
  for (const ElfSegment& s : image.segments) {
    uint64_t start = s.paddr & ~(kPage - 1);
    // 64-bit sums keep an end at 4 GB from wrapping; paddr 0x10001000 with 0x234 bytes ends at
    // 0x10002000.
    uint64_t end = (uint64_t{s.paddr} + s.bytes.size() + kPage - 1) & ~(kPage - 1);
    ranges.emplace_back(start, end);
  }
  ranges.emplace_back(kSramBase, uint64_t{kSramBase} + kSramSize);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : ranges) {
    // Touching ranges merge too, so a lookup may cross from one segment's pages into the next.
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  for (const auto& r : merged) {
    // Ranges are whole pages and the control space is one page, so testing its base catches every
    // overlap.
    if (r.first <= scs::kBase && r.second > scs::kBase) {
      error = "the image overlaps the core's system control space at 0xE000E000";
      return false;
    }
    auto b = std::make_unique<Block>();
    b->base = static_cast<uint32_t>(r.first);
    b->data.assign(r.second - r.first, 0);
    blocks_.push_back(std::move(b));
  }
  for (const ElfSegment& s : image.segments) {
    for (auto& b : blocks_) {
      if (s.paddr >= b->base && s.paddr + s.bytes.size() <= b->base + b->data.size()) {
        std::memcpy(b->data.data() + (s.paddr - b->base), s.bytes.data(), s.bytes.size());
        break;
      }
    }
  }
  for (auto& b : blocks_)
    cpu_->bus().mapMemory(b->base, static_cast<uint32_t>(b->data.size()), b->data.data(), WriteRule::Allow);
  if (blocks_.front()->base != 0 && !image.segments.empty()) {
    // The core reads its vector table at 0 (there is no VTOR on the M0).
    const Block& first = *blocks_.front();
    // Capped at the block's base so that the copy at 0 ends before the original begins.
    uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(first.data.size(), first.base));
    auto copy = std::make_unique<Block>();
    copy->base = 0;
    copy->data.assign(first.data.begin() + (image.lowestAddress() - first.base),
                      first.data.begin() + (image.lowestAddress() - first.base) +
                          std::min<uint64_t>(size, first.data.size() - (image.lowestAddress() - first.base)));
    // mapMemory throws unless the size is a multiple of 4.
    copy->data.resize((copy->data.size() + 3) & ~size_t{3}, 0);
    cpu_->bus().mapMemory(0, static_cast<uint32_t>(copy->data.size()), copy->data.data(), WriteRule::Allow);
    blocks_.push_back(std::move(copy));
  }
  // Must follow the mapping: reset fetches MSP and PC from words 0 and 1.
  cpu_->reset();
  return true;
}

// Null when the range is unmapped or leaves its block.
const uint8_t* BareMachine::memory(uint32_t addr, uint32_t len) const {
  for (const auto& b : blocks_)
    if (addr >= b->base && uint64_t{addr} + len <= b->base + b->data.size()) return b->data.data() + (addr - b->base);
  return nullptr;
}

std::vector<std::pair<uint32_t, uint32_t>> BareMachine::regions() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& b : blocks_) out.emplace_back(b->base, static_cast<uint32_t>(b->data.size()));
  // The copy at 0 was appended last, so block order is not address order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace twin::core
