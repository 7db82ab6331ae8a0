// The concrete memory map behind Cpu::bus(): regions in mapping order, looked
// up through a two-level table of 4 KB pages so that a RAM access costs two
// loads. A page covered by one region points at it; a page shared by several
// regions is marked mixed and looked up in its 64-byte granules, each the
// region that covers it whole; a granule shared by regions is searched
// (latest mapping first).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "twin/core/bus.h"

namespace twin::core {

struct Region {
  uint32_t base = 0;
  uint64_t end = 0;  // exclusive
  uint8_t* data = nullptr;
  Device* dev = nullptr;
  WriteRule writes = WriteRule::Allow;
  unsigned waitStates = 0;
  bool contains(uint32_t a) const { return a >= base && a < end; }
};

class MemoryMap final : public Bus {
 public:
  static constexpr uint32_t kPageBits = 12;

  // The core's system control space; it wins over every chip mapping.
  explicit MemoryMap(Device* scs);
  ~MemoryMap() = default;

  void mapMemory(uint32_t base, uint32_t size, uint8_t* data, WriteRule writes,
                 unsigned waitStates = 0) override;
  void mapDevice(uint32_t base, uint32_t size, Device* device, unsigned waitStates = 0) override;
  void setWaitStates(uint32_t addr, unsigned waitStates) override;

  const Region* find(uint32_t a) const {
    const Page* p = l1_[a >> 20].get();
    if (!p) return nullptr;
    const Region* r = (*p)[(a >> kPageBits) & 0xFF];
    if (r != &mixed_) return r;
    return findSlow(a);
  }
  // The page entry itself: a region that covers the whole page, mixed, or
  // null. A watched page reads as mixed (fetches then find the region with
  // findUnwatched).
  const Region* pageEntry(uint32_t a) const {
    const Page* p = l1_[a >> 20].get();
    const Region* r = p ? (*p)[(a >> kPageBits) & 0xFF] : nullptr;
    return r == &watch_ ? &mixed_ : r;
  }

  // Watch overlay: every page that holds part of a watched range answers
  // find() with watchRegion() (no data, no device), so data accesses there
  // take the core's slow path, which checks the watchpoints; other pages keep
  // their cost. Ranges are [start, end); an empty list removes the overlay.
  void setWatchedRanges(const std::vector<std::pair<uint32_t, uint64_t>>& ranges);
  const Region* watchRegion() const { return &watch_; }
  // find() as if nothing were watched.
  const Region* findUnwatched(uint32_t a) const {
    const Region* r = find(a);
    return r == &watch_ ? findSlow(a) : r;
  }
  bool isMixed(const Region* r) const { return r == &mixed_; }
  // Every change to the map (mappings, wait states, the watch overlay) calls
  // fn(ctx): the core drops what it keeps of the map (fetch window, data TLB).
  void onChange(void (*fn)(void*), void* ctx) {
    changeFn_ = fn;
    changeCtx_ = ctx;
  }

 private:
  using Page = std::array<const Region*, 256>;
  // A mixed page's 64-byte granules, each the region that covers it whole, null, or mixed_
  // (a granule shared by regions): device pages hold several peripherals, and their every
  // access would otherwise search the whole list.
  static constexpr uint32_t kGranuleBits = 6;
  using Granules = std::array<const Region*, (1u << (kPageBits - kGranuleBits))>;
  using GranulePage = std::array<std::unique_ptr<Granules>, 256>;
  const Region* topRegion(uint64_t start, uint64_t end) const;
  const Region* search(uint32_t a) const;
  void add(std::unique_ptr<Region> r);
  void rebuild(uint32_t base, uint64_t end);       // the pages of [base, end), then changed()
  void rebuildPages(uint32_t base, uint64_t end);  // without it
  const Region* findSlow(uint32_t a) const;

  std::vector<std::unique_ptr<Region>> regions_;  // mapping order
  std::array<std::unique_ptr<Page>, 4096> l1_;
  std::array<std::unique_ptr<GranulePage>, 4096> granules_;  // only where a page is mixed
  Region mixed_;
  Region scs_;
  Region watch_;
  std::vector<uint32_t> watchedPages_;  // page numbers (address >> kPageBits)
  void (*changeFn_)(void*) = nullptr;
  void* changeCtx_ = nullptr;
  void changed() {
    if (changeFn_) changeFn_(changeCtx_);
  }
};

}  // namespace twin::core
