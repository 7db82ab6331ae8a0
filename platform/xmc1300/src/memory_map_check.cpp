// The protocol headers restate some of the memory map for the host and the twin, which do not see
// platform/. Compiled into every image (it emits nothing), so a disagreement fails the firmware
// build instead of a field update.
#include <bsl_image.h>
#include <bsl_manifest.h>
#include <bsl_protocol.h>
#include <memory_map.h>

static_assert(BSL_PARTITION1_START == XMC_PARTITION1_BASE, "bsl_protocol.h: partition 1 is not where the map has it");
static_assert(BSL_PARTITION2_START == XMC_PARTITION2_BASE, "bsl_protocol.h: partition 2 is not where the map has it");
static_assert(BSL_PARTITION_SIZE == XMC_PARTITION_SIZE, "bsl_protocol.h: partition size differs from the map");
static_assert(bsl_partition_start(1) == XMC_PARTITION1_BASE && bsl_partition_start(2) == XMC_PARTITION2_BASE,
              "bsl_image.h: bsl_partition_start names other partitions");
static_assert(BSL_PAGE_LEN == XMC_FLASH_PAGE_SIZE, "bsl_protocol.h: a data block is not one flash page");
static_assert(BSL_STATUS_PAGE_ADDR == XMC_STATUS_PAGE_ADDR, "bsl_image.h: status page is not where the map has it");
static_assert(BSL_STATUS_PAGE_LEN == XMC_STATUS_PAGE_SIZE, "bsl_image.h: status page length differs from the map");
static_assert(bsl_record_offset(2) + BSL_RECORD_LEN <= XMC_STATUS_PAGE_SIZE, "bsl_image.h: records overrun the status page");
static_assert(BSL_SRAM_BASE == XMC_SRAM_BASE && BSL_SRAM_SIZE == XMC_SRAM_SIZE, "bsl_image.h: SRAM differs from the map");
// Every flash image starts with the map's stack top; the image rule must accept it, or the PC
// loader, the flasher and the start-up stage would refuse every image we build.
static_assert(bsl_image_start_ok(XMC_STACK_TOP, XMC_PARTITION1_BASE + 0x19u, XMC_PARTITION1_BASE) &&
                  bsl_image_start_ok(XMC_STACK_TOP, XMC_PARTITION2_BASE + 0x19u, XMC_PARTITION2_BASE),
              "bsl_image.h: the image rule refuses the map's stack top");
static_assert(BSL_STATUS_AREA_ADDR == XMC_STATUS_PAGE_ADDR && BSL_STATUS_PAGES == XMC_STATUS_PAGES &&
                  BSL_STATUS_AREA_LEN == XMC_STATUS_AREA_SIZE,
              "bsl_image.h: the status area differs from the map");
static_assert(BSL_TOKEN_ADDR == XMC_BOOT_TOKEN_ADDR && BSL_TOKEN_LEN == XMC_BOOT_TOKEN_SIZE,
              "bsl_image.h: the start token is not where the map has it");
static_assert(BSL_REPORT_ADDR == XMC_BOOT_REPORT_ADDR && BSL_REPORT_LEN == XMC_BOOT_REPORT_SIZE,
              "bsl_image.h: the start-up stage's report is not where the map has it");
static_assert(BSL_KEY_PAGE_ADDR == XMC_KEY_PAGE_ADDR && BSL_KEY_PAGE_LEN == XMC_KEY_PAGE_SIZE,
              "bsl_manifest.h: the key page is not where the map has it");
