#include "memory_map.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "twin/core/scs_regs.h"

namespace twin::core {

namespace {
constexpr uint32_t kScsBase = scs::kBase;
constexpr uint32_t kPageSize = 1u << MemoryMap::kPageBits;
constexpr uint64_t kTop = uint64_t{1} << 32;
}  // namespace

MemoryMap::MemoryMap(Device* scs) {
  scs_.base = kScsBase;
  scs_.end = uint64_t{kScsBase} + kPageSize;
  scs_.dev = scs;
  rebuild(kScsBase, scs_.end);
}

void MemoryMap::mapMemory(uint32_t base, uint32_t size, uint8_t* data, WriteRule writes,
                          unsigned waitStates) {
  if (!data) throw std::invalid_argument("mapMemory: no data array");
  auto r = std::make_unique<Region>();
  r->base = base;
  r->end = uint64_t{base} + size;
  r->data = data;
  r->writes = writes;
  r->waitStates = waitStates;
  add(std::move(r));
}

void MemoryMap::mapDevice(uint32_t base, uint32_t size, Device* device, unsigned waitStates) {
  if (!device) throw std::invalid_argument("mapDevice: no device");
  auto r = std::make_unique<Region>();
  r->base = base;
  r->end = uint64_t{base} + size;
  r->dev = device;
  r->waitStates = waitStates;
  add(std::move(r));
}

void MemoryMap::add(std::unique_ptr<Region> r) {
  // Word accesses never straddle a region edge when edges are word aligned.
  if ((r->base & 3) || (r->end & 3) || r->end == r->base || r->end > (uint64_t{1} << 32))
    throw std::invalid_argument("memory map: region 0x" + std::to_string(r->base) +
                                " must be non-empty, word aligned and inside 4 GB");
  uint32_t base = r->base;
  uint64_t end = r->end;
  regions_.push_back(std::move(r));
  rebuild(base, end);
}

void MemoryMap::setWaitStates(uint32_t addr, unsigned waitStates) {
  // const_cast is safe: every region is owned here.
  if (const Region* r = find(addr)) {
    const_cast<Region*>(r)->waitStates = waitStates;
    changed();
  }
}

void MemoryMap::rebuild(uint32_t base, uint64_t end) {
  changed();
  rebuildPages(base, end);
}

void MemoryMap::rebuildPages(uint32_t base, uint64_t end) {
  end = std::min(end, kTop);  // the page table ends at 4 GB
  for (uint64_t page = base & ~uint64_t{kPageSize - 1}; page < end; page += kPageSize) {
    uint64_t pEnd = page + kPageSize;
    const Region* entry = nullptr;
    if (page == kScsBase) {
      entry = &scs_;
    } else {
      // The latest region touching the page decides: if it covers the whole
      // page it hides everything below; a partial cover makes the page mixed.
      for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
        const Region& r = **it;
        if (r.end <= page || r.base >= pEnd) continue;
        entry = (r.base <= page && r.end >= pEnd) ? &r : &mixed_;
        break;
      }
    }
    if (entry && entry != &scs_ &&
        std::binary_search(watchedPages_.begin(), watchedPages_.end(), static_cast<uint32_t>(page >> kPageBits)))
      entry = &watch_;
    // A mixed page (watched or not: findUnwatched searches it too) gets its granules.
    const bool mixed = page != kScsBase && topRegion(page, pEnd) == &mixed_;
    auto& g = granules_[page >> 20];
    if (mixed) {
      if (!g) g = std::make_unique<GranulePage>();
      auto& t = (*g)[(page >> kPageBits) & 0xFF];
      if (!t) t = std::make_unique<Granules>();
      for (uint32_t i = 0; i < t->size(); ++i)
        (*t)[i] = topRegion(page + (uint64_t{i} << kGranuleBits), page + (uint64_t{i + 1} << kGranuleBits));
    } else if (g) {
      (*g)[(page >> kPageBits) & 0xFF].reset();
    }
    auto& p = l1_[page >> 20];
    if (!p) {
      if (!entry) continue;
      p = std::make_unique<Page>();
      p->fill(nullptr);
    }
    (*p)[(page >> kPageBits) & 0xFF] = entry;
  }
}

// What decides [start, end): the latest region touching it if it covers it whole, mixed_ if it
// covers only part, null if none touches it.
const Region* MemoryMap::topRegion(uint64_t start, uint64_t end) const {
  for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
    const Region& r = **it;
    if (r.end <= start || r.base >= end) continue;
    return (r.base <= start && r.end >= end) ? &r : &mixed_;
  }
  return nullptr;
}

void MemoryMap::setWatchedRanges(const std::vector<std::pair<uint32_t, uint64_t>>& ranges) {
  std::vector<uint32_t> old;
  old.swap(watchedPages_);
  // A range past 4 GB watches up to the top (the comparators see no wrap either).
  for (const auto& r : ranges)
    for (uint64_t page = r.first >> kPageBits; page < ((std::min(r.second, kTop) + kPageSize - 1) >> kPageBits); ++page)
      watchedPages_.push_back(static_cast<uint32_t>(page));
  // Sorted, each page once: every page rebuilt looks itself up here.
  std::sort(watchedPages_.begin(), watchedPages_.end());
  watchedPages_.erase(std::unique(watchedPages_.begin(), watchedPages_.end()), watchedPages_.end());
  // One change for the whole overlay: the core drops what it keeps of the map at each (its
  // translated blocks among it), and a range may hold a million pages.
  for (uint32_t page : old) rebuildPages(page << kPageBits, (uint64_t{page} + 1) << kPageBits);
  for (uint32_t page : watchedPages_) rebuildPages(page << kPageBits, (uint64_t{page} + 1) << kPageBits);
  changed();
}

const Region* MemoryMap::findSlow(uint32_t a) const {
  if (const GranulePage* g = granules_[a >> 20].get())
    if (const Granules* t = (*g)[(a >> kPageBits) & 0xFF].get()) {
      const Region* r = (*t)[(a >> kGranuleBits) & (t->size() - 1)];
      if (r != &mixed_) return r;
    }
  return search(a);
}

const Region* MemoryMap::search(uint32_t a) const {
  for (auto it = regions_.rbegin(); it != regions_.rend(); ++it)
    if ((*it)->contains(a)) return it->get();
  return nullptr;
}

}  // namespace twin::core
