// The area table from the firmware's map. A change of the map (a larger
// status area, a larger flasher) is a change there, and only there.
#include "twin/bench/areas.h"

#include <memory_map.h>

#include "bsl_image.h"
#include "bsl_protocol.h"

namespace twin::bench {

// What the protocol headers restate must match the map the images are linked with.
static_assert(XMC_PARTITION1_BASE == BSL_PARTITION1_START && XMC_PARTITION2_BASE == BSL_PARTITION2_START &&
                  XMC_PARTITION_SIZE == BSL_PARTITION_SIZE,
              "protocol partitions differ from the map");
static_assert(XMC_STATUS_PAGE_ADDR == BSL_STATUS_PAGE_ADDR, "protocol status page differs from the map");
static_assert(XMC_SRAM_BASE == BSL_SRAM_BASE && XMC_SRAM_SIZE == BSL_SRAM_SIZE, "protocol SRAM differs from the map");

static_assert(XMC_STATUS_AREA_SIZE == BSL_STATUS_AREA_LEN, "protocol status area differs from the map");

const std::vector<Area>& targetAreas() {
  static const std::vector<Area> areas = {
      {AreaId::StartupStage, "start-up stage", XMC_BOOT_BASE, XMC_BOOT_SIZE, "provisioning"},
      {AreaId::Partition1, "partition 1", XMC_PARTITION1_BASE, XMC_PARTITION_SIZE, "flasher"},
      {AreaId::Partition2, "partition 2", XMC_PARTITION2_BASE, XMC_PARTITION_SIZE, "flasher"},
      {AreaId::SectorTable1, "sector table 1", XMC_SECTOR_TABLE1_ADDR, XMC_SECTOR_TABLE_SIZE, "provisioning"},
      {AreaId::SectorTable2, "sector table 2", XMC_SECTOR_TABLE2_ADDR, XMC_SECTOR_TABLE_SIZE, "provisioning"},
      {AreaId::StatusArea, "status area", XMC_STATUS_PAGE_ADDR, XMC_STATUS_AREA_SIZE, "flasher, application (confirm)"},
      // The store every application copies is the first XMC_FLASHER_STORE_SIZE bytes.
      {AreaId::FlasherStore, "flasher", XMC_FLASHER_STORE_ADDR, XMC_FLASHER_AREA_SIZE, "provisioning"},
      {AreaId::Sram, "SRAM", XMC_SRAM_BASE, XMC_SRAM_SIZE, "the running image"},
      {AreaId::Veneers, "exception veneers", XMC_VENEER_ADDR, XMC_VENEER_SIZE, "the running image's start-up"},
      {AreaId::FlasherRun, "flasher (SRAM)", XMC_FLASHER_RUN_ADDR, XMC_FLASHER_AREA_SIZE,
       "application (the store), flasher (its second stage)"},
  };
  return areas;
}

const Area& targetArea(AreaId id) {
  for (const Area& a : targetAreas())
    if (a.id == id) return a;
  return targetAreas().front();  // every id has a row
}

const Area* targetAreaAt(uint32_t address) {
  const Area* found = nullptr;
  // The most specific area: the flasher's copy lies inside SRAM.
  for (const Area& a : targetAreas())
    if (a.contains(address) && (found == nullptr || a.size < found->size)) found = &a;
  return found;
}

}  // namespace twin::bench
