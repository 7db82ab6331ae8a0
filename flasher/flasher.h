// Sarnet's flash access: the boot-ROM routines (unit FlashPrg, 0 = success)
// and the partition erase and page programming with their replies (unit SPI,
// 1 = success).
#ifndef SARNET_FLASHER_H
#define SARNET_FLASHER_H

#include <memory_map.h>
#include <stdint.h>

// One record of a partition's sector table in target flash. A table ends with
// the first record whose Size is 0.
struct TSectorTableEntry {
  uint32_t StartAddr;  // a 4096-byte sector of the partition
  uint32_t Size;       // bytes the emptiness test looks at from StartAddr
};

// Results of the boot-ROM flash routines.
enum NVM_STATUS : uint32_t {
  NVM_PASS = 0x00010000u,
  NVM_E_FAIL = 0x80010001u,
  NVM_E_SRC_AREA_EXCCEED = 0x80010003u,
  NVM_E_SRC_ALIGNMENT = 0x80010004u,
  NVM_E_NVM_FAIL = 0x80010005u,
  NVM_E_VERIFY = 0x80010006u,
  NVM_E_DST_AREA_EXCEED = 0x80010009u,
  NVM_E_DST_ALIGNMENT = 0x80010010u,
};

// The flasher's version, as its query reports it: 3 is the first that answers the query
// (2: checked commits, sessions, the trial; 1: the landed flasher).
inline constexpr uint8_t SARNET_VERSION = 3;

// Geometry of the target flash as the flasher uses it.
inline constexpr uint32_t SARNET_PAGE_SIZE = XMC_FLASH_PAGE_SIZE;
inline constexpr uint32_t SARNET_SECTOR_SIZE = XMC_FLASH_SECTOR_SIZE;

// Result of the last boot-ROM call.
extern NVM_STATUS status;

extern "C" {
// 0 = the page at adr erased; 1 = failed.
int XMC1300_PFLASH_ErasePage(uint32_t adr);
// 0 = the 16 pages from adr erased; 1 = a page erase failed (later pages untouched).
int XMC1300_PFLASH_EraseSector(uint32_t adr);
// 0 = the 256 bytes at buf programmed at adr; 1 = failed.
int XMC1300_PFLASH_ProgramPage(uint32_t adr, const unsigned char* buf);
// 0 = every word reads 0xFFFFFFFF; -1 = one does not; -3/-4 = start/size not a multiple of 4.
int XMC1300_TestEmpty(uint32_t StartAddr, uint32_t Size);

// A select header in HeaderBlock: its partition checked (0xFC and false when it
// names none) and 0xCC placed for the verdict and the erase; true then.
bool SelectPending(void);

// The second stage's entry (at the start of the flash after the store): a
// select header in HeaderBlock has been answered 0xCC; it carries on from there.
[[noreturn]] void Sarnet_Stage2(void);

// 1 = every listed sector erased or found erased; 0 = an erase failed.
int EraseSector(const TSectorTableEntry* aSectorTable);
}

#endif
