// The target's areas, once for the twin's tools, the bench and its tests:
// name, base, size and who writes it, taken from the firmware's own map
// (platform/xmc1300/include/memory_map.h) when this is compiled, and checked
// there against what the protocol headers restate.
#pragma once

#include <cstdint>
#include <vector>

namespace twin::bench {

enum class AreaId : uint8_t {
  StartupStage,  // the target's start-up stage (on the gateway chip: ostrel, same place)
  Partition1,
  Partition2,
  SectorTable1,
  SectorTable2,
  StatusArea,
  FlasherStore,
  Sram,
  Veneers,     // the exception veneers each image's start-up writes at the start of SRAM
  FlasherRun,  // the flasher's copy in SRAM
};

struct Area {
  AreaId id;
  const char* name;    // as the tools print it
  uint32_t base;
  uint32_t size;
  const char* writer;  // who writes it
  bool contains(uint32_t a) const { return a >= base && a - base < size; }
  uint32_t end() const { return base + size; }
};

// Every area, flash ones first, in address order within each memory.
const std::vector<Area>& targetAreas();
const Area& targetArea(AreaId id);
// The flash or SRAM area holding `address`, or nullptr.
const Area* targetAreaAt(uint32_t address);

}  // namespace twin::bench
