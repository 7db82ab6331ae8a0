// Flash controller (NVM) registers. NVMCONF is 16 bits wide in a 32-bit slot. The word at
// offset 0x48 is an undocumented configuration register; the start-up sets its bit 11 as the
// device's own start-up code does (see system_XMC1300.cpp).
#ifndef XMC1300_REGS_NVM_H
#define XMC1300_REGS_NVM_H

#include "common.h"

struct NVM_TypeDef {
  __I uint16_t NVMSTATUS;     // 0x00
  uint16_t RESERVED0;
  __IO uint16_t NVMPROG;      // 0x04
  uint16_t RESERVED1;
  __IO uint16_t NVMCONF;      // 0x08
  uint16_t RESERVED2;
  __I uint32_t RESERVED3[15]; // 0x0C
  __IO uint32_t CONFIG1;      // 0x48
};

#define XMC_NVM_BASE 0x40050000u
XMC_REG_AT(XMC_NVM_BASE, NVM_TypeDef, NVMCONF, 0x40050008u);
XMC_REG_AT(XMC_NVM_BASE, NVM_TypeDef, CONFIG1, 0x40050048u);

#define NVM_NVMCONF_SETUP_BIT (1u << 12)
#define NVM_CONFIG1_SETUP_BIT (1u << 11)

// Boot-ROM flash routines: the words that hold their entries are in memory_map.h
// (XMC_ROM_ERASE_PAGE_SLOT, XMC_ROM_PROGRAM_PAGE_SLOT).
// Result of the ROM routines: success is this value, not 0.
#define XMC_NVM_PASS 0x00010000u

#ifndef XMC_LINKER_SCRIPT
// The ROM routines, through their table: the entry is read at every call.
using XMC_RomErasePage = uint32_t (*)(uint32_t* page);
using XMC_RomProgramPage = uint32_t (*)(uint32_t* src, uint32_t* dst);

inline uint32_t XMC_RomEntry(uint32_t slot) {
  uint32_t entry;
  // Through an asm operand: no reasoning about a constant address near zero.
  __asm volatile("ldr %0, [%1]" : "=l"(entry) : "l"(slot) : "memory");
  return entry;
}
#endif

#endif
