/* Target memory map, once, for every image, layout and provisioning step:
 *   C++ (firmware)         #include <memory_map.h> (or XMC1300.h)
 *   link layouts (the ld/ scripts) run through the C preprocessor with XMC_LINKER_SCRIPT defined
 *   boot/provision.cmake   reads the plain XMC_U32(<literal>) lines (xmc_memory_map in XmcFirmware.cmake)
 * So a value written as a literal here stays a literal: the CMake reader sees only those.
 * The protocol headers restate some of this map for the host and the twin; memory_map_check.cpp,
 * compiled into every image, fails the build when they disagree.
 *
 * Flash (target chip):
 *   0x10001000  12 KB   start-up stage (the gateway chip: ostrel, same address and room); its
 *                       last page (0x10003F00) is the key page: the public keys the stage
 *                       checks new images with, written only by provisioning
 *   0x10004000  16 KB   partition 1
 *   0x10008000  16 KB   partition 2
 *   0x1000C000  256 B   sector table of partition 1, 0x1000C100 that of partition 2
 *   0x1000D000  512 B   status area: two status pages, written in turn (0x1000D000, 0x1000D100)
 *   0x10012000  6 KB    flasher: its first 2 KB are the store the application copies to SRAM
 *                       0x20002000 on the start byte; that first stage brings in the rest
 *                       (0x10012800..) when it needs it, after checking its CRC
 * SRAM: see ld/xmc1300_sram.ld. Boot-ROM table: entry addresses of its flash routines. */
#ifndef XMC1300_MEMORY_MAP_H
#define XMC1300_MEMORY_MAP_H

#ifdef XMC_LINKER_SCRIPT
#define XMC_U32(v) v
#else
#define XMC_U32(v) v##u
#endif

/* Flash geometry. */
#define XMC_FLASH_PAGE_SIZE XMC_U32(256)
#define XMC_FLASH_SECTOR_SIZE XMC_U32(4096)

/* Flash areas. */
#define XMC_FLASH_USER_BASE XMC_U32(0x10001000)
#define XMC_BOOT_BASE XMC_FLASH_USER_BASE
#define XMC_BOOT_SIZE XMC_U32(0x3000)
/* The key page: the last page of the start-up stage's area (the stage's code ends below it). */
#define XMC_KEY_PAGE_ADDR XMC_U32(0x10003F00)
#define XMC_KEY_PAGE_SIZE XMC_U32(256)
/* The start-up stage's entry table (boot/boot_entries.h): its signature check and SHA-256 for
 * the flasher, which carries no verifier of its own. */
#define XMC_BOOT_ENTRIES_ADDR XMC_U32(0x10001030)
#define XMC_GATEWAY_BASE XMC_FLASH_USER_BASE
#define XMC_GATEWAY_SIZE XMC_BOOT_SIZE
#define XMC_PARTITION1_BASE XMC_U32(0x10004000)
#define XMC_PARTITION2_BASE XMC_U32(0x10008000)
#define XMC_PARTITION_SIZE XMC_U32(0x4000)
#define XMC_SECTOR_TABLE1_ADDR XMC_U32(0x1000C000)
#define XMC_SECTOR_TABLE2_ADDR XMC_U32(0x1000C100)
#define XMC_SECTOR_TABLE_SIZE XMC_U32(256)
#define XMC_STATUS_PAGE_ADDR XMC_U32(0x1000D000)
#define XMC_STATUS_PAGE_SIZE XMC_U32(256)
#define XMC_STATUS_PAGES XMC_U32(2)
#define XMC_STATUS_AREA_SIZE XMC_U32(512)
#define XMC_FLASHER_STORE_ADDR XMC_U32(0x10012000)
#define XMC_FLASHER_STORE_SIZE XMC_U32(0x800) /* what every application copies and calls */
#define XMC_FLASHER_AREA_SIZE XMC_U32(0x1800) /* the whole flasher, the store first */

/* SRAM of a running image. */
#define XMC_SRAM_BASE XMC_U32(0x20000000)
#define XMC_SRAM_SIZE XMC_U32(0x4000)
#define XMC_VENEER_ADDR XMC_U32(0x2000000C) /* the ROM's vectors point past the first 12 bytes */
#define XMC_VENEER_SIZE XMC_U32(312)
#define XMC_STACK_AREA_ADDR (XMC_VENEER_ADDR + XMC_VENEER_SIZE)
#define XMC_STACK_SIZE XMC_U32(1024)
#define XMC_STACK_TOP XMC_U32(0x20000548) /* __initial_sp; data starts here */
#define XMC_FLASHER_RUN_ADDR XMC_U32(0x20002000)
#define XMC_NOINIT_ADDR (XMC_SRAM_BASE + XMC_SRAM_SIZE - 4) /* SystemCoreClock */
/* The flasher's word to the start-up stage across its own reset ("this record was just
 * committed: start its trial"). SRAM keeps its content through a system reset and the boot ROM
 * leaves this end of SRAM alone (unconfirmed on silicon: without it an update is simply not
 * started and the old image runs on). */
#define XMC_BOOT_TOKEN_ADDR XMC_U32(0x20003FE0)
#define XMC_BOOT_TOKEN_SIZE XMC_U32(16)
/* The start-up stage's report (what it started, why, the reset cause it read and cleared), for
 * the flasher's query: no-init, between the token and the last word, rewritten at every start. */
#define XMC_BOOT_REPORT_ADDR XMC_U32(0x20003FF0)
#define XMC_BOOT_REPORT_SIZE XMC_U32(12)
/* The start-up stage's own SRAM (no image's data is live yet): the signature check's working
 * memory from the images' data start up to SHA-256's code, and the stage's stack (the check
 * needs about 1 KB of it) above that code, up to the flasher's SRAM copy. */
#define XMC_BOOT_WORK_ADDR XMC_STACK_TOP
#define XMC_BOOT_WORK_SIZE (XMC_SHA256_CODE_ADDR - XMC_STACK_TOP)
#define XMC_BOOT_STACK_BOTTOM XMC_U32(0x20001800)
#define XMC_BOOT_STACK_TOP XMC_FLASHER_RUN_ADDR
/* The flasher's signature check works above its own data (which lies from XMC_STACK_TOP), and on
 * a stack of its own below the flasher (the application's 1 KB is not enough on top of its
 * frames): the working memory from XMC_FLASHER_WORK_ADDR up to SHA-256's code, the stack down
 * from the flasher to that code's end. */
#define XMC_FLASHER_WORK_ADDR XMC_U32(0x20000800)
#define XMC_FLASHER_WORK_SIZE (XMC_SHA256_CODE_ADDR - XMC_FLASHER_WORK_ADDR)
#define XMC_FLASHER_CHECK_STACK_BOTTOM XMC_U32(0x20001800)
#define XMC_FLASHER_CHECK_STACK_TOP XMC_FLASHER_RUN_ADDR
/* The verifier's hot code runs from SRAM (no wait state, where flash needs one above 16 MHz):
 * xmc_crypto copies its field kernels to XMC_CRYPTO_CODE_ADDR before it verifies, and SHA-256's
 * compression to XMC_SHA256_CODE_ADDR at every sha256_init. Both areas are free whenever the
 * verifier runs: at the stage's check, before it starts anything, and through the flasher's
 * session, which calls the stage's SHA-256 for every page after its check (the field kernels
 * above the flasher's area, SHA-256 between the check's working memory and its stack, in both). */
#define XMC_CRYPTO_CODE_ADDR XMC_U32(0x20003800)
#define XMC_CRYPTO_CODE_SIZE (XMC_BOOT_TOKEN_ADDR - XMC_CRYPTO_CODE_ADDR)
#define XMC_SHA256_CODE_ADDR XMC_U32(0x20001400)
#define XMC_SHA256_CODE_SIZE XMC_U32(0x400)

/* Boot-ROM table slots: each holds the entry of a flash routine. */
#define XMC_ROM_ERASE_PAGE_SLOT XMC_U32(0x00000100)
#define XMC_ROM_PROGRAM_PAGE_SLOT XMC_U32(0x00000104)

#ifndef XMC_LINKER_SCRIPT
/* The map's own rules: areas in order, none overlapping, each on its erase unit. */
static_assert(XMC_BOOT_BASE + XMC_BOOT_SIZE <= XMC_PARTITION1_BASE, "start-up stage overlaps partition 1");
static_assert(XMC_PARTITION1_BASE + XMC_PARTITION_SIZE <= XMC_PARTITION2_BASE, "partitions overlap");
static_assert(XMC_PARTITION2_BASE + XMC_PARTITION_SIZE <= XMC_SECTOR_TABLE1_ADDR, "partition 2 overlaps the tables");
static_assert(XMC_SECTOR_TABLE1_ADDR + XMC_SECTOR_TABLE_SIZE <= XMC_SECTOR_TABLE2_ADDR, "sector tables overlap");
static_assert(XMC_SECTOR_TABLE2_ADDR + XMC_SECTOR_TABLE_SIZE <= XMC_STATUS_PAGE_ADDR, "a table overlaps the status page");
static_assert(XMC_STATUS_AREA_SIZE == XMC_STATUS_PAGES * XMC_STATUS_PAGE_SIZE, "status area is its pages");
static_assert(XMC_STATUS_PAGE_ADDR + XMC_STATUS_AREA_SIZE <= XMC_FLASHER_STORE_ADDR, "status area overlaps the flasher");
static_assert(XMC_FLASHER_STORE_SIZE <= XMC_FLASHER_AREA_SIZE && XMC_FLASHER_AREA_SIZE % XMC_FLASH_PAGE_SIZE == 0,
              "the store is the flasher's first part");
/* Erasing a partition's sectors must not reach the tables or the status page, and the status
 * page must have a sector of its own. */
static_assert(XMC_PARTITION1_BASE % XMC_FLASH_SECTOR_SIZE == 0 && XMC_PARTITION2_BASE % XMC_FLASH_SECTOR_SIZE == 0 &&
                  XMC_PARTITION_SIZE % XMC_FLASH_SECTOR_SIZE == 0,
              "partitions must be whole sectors");
static_assert(XMC_STATUS_PAGE_ADDR / XMC_FLASH_SECTOR_SIZE != XMC_SECTOR_TABLE2_ADDR / XMC_FLASH_SECTOR_SIZE,
              "the status page shares a sector with the tables");
static_assert(XMC_SECTOR_TABLE1_ADDR % XMC_FLASH_PAGE_SIZE == 0 && XMC_SECTOR_TABLE2_ADDR % XMC_FLASH_PAGE_SIZE == 0 &&
                  XMC_STATUS_PAGE_ADDR % XMC_FLASH_PAGE_SIZE == 0 && XMC_FLASHER_STORE_ADDR % XMC_FLASH_PAGE_SIZE == 0,
              "tables, status page and store must start on a page");
/* SRAM: veneers, stack, data below the flasher, the flasher below the last word. */
static_assert(XMC_STACK_AREA_ADDR + XMC_STACK_SIZE <= XMC_STACK_TOP, "stack area too small");
static_assert(XMC_STACK_TOP < XMC_FLASHER_RUN_ADDR, "no room for data below the flasher");
static_assert(XMC_FLASHER_RUN_ADDR + XMC_FLASHER_AREA_SIZE <= XMC_BOOT_TOKEN_ADDR, "flasher overlaps the boot token");
static_assert(XMC_FLASHER_RUN_ADDR + XMC_FLASHER_AREA_SIZE <= XMC_CRYPTO_CODE_ADDR, "flasher overlaps the verifier's code");
static_assert(XMC_CRYPTO_CODE_ADDR % 4 == 0 && XMC_CRYPTO_CODE_SIZE >= 1024, "the verifier's code area");
/* The check's SRAM, in both contexts: working memory | SHA-256's code | stack | the flasher. */
static_assert(XMC_FLASHER_WORK_ADDR >= XMC_BOOT_WORK_ADDR && XMC_SHA256_CODE_ADDR % 4 == 0,
              "the flasher's working memory lies above its data");
static_assert(XMC_SHA256_CODE_ADDR + XMC_SHA256_CODE_SIZE <= XMC_BOOT_STACK_BOTTOM &&
                  XMC_SHA256_CODE_ADDR + XMC_SHA256_CODE_SIZE <= XMC_FLASHER_CHECK_STACK_BOTTOM,
              "SHA-256's code overlaps a check's stack");
static_assert(XMC_BOOT_STACK_TOP - XMC_BOOT_STACK_BOTTOM >= 1536 &&
                  XMC_FLASHER_CHECK_STACK_TOP - XMC_FLASHER_CHECK_STACK_BOTTOM >= 1536,
              "a check's stack (it needs about 1 KB)");
static_assert(XMC_BOOT_TOKEN_ADDR + XMC_BOOT_TOKEN_SIZE <= XMC_BOOT_REPORT_ADDR, "boot token overlaps the report");
static_assert(XMC_BOOT_REPORT_ADDR + XMC_BOOT_REPORT_SIZE <= XMC_NOINIT_ADDR, "the report overlaps the last SRAM word");
static_assert(XMC_KEY_PAGE_ADDR + XMC_KEY_PAGE_SIZE == XMC_BOOT_BASE + XMC_BOOT_SIZE && XMC_KEY_PAGE_ADDR % XMC_FLASH_PAGE_SIZE == 0,
              "the key page is the start-up stage area's last page");
#endif

#endif
