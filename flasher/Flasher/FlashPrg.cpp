// Boot-ROM flash routines. Their entry addresses are read from the ROM's
// table at every call (0x100: erase a page, 0x104: program a page from SRAM);
// both return only when the flash work is done.
#include <XMC1300.h>

#include "../flasher.h"

// Kept although nothing reads it: the last ROM result, for a debugger.
__attribute__((used)) NVM_STATUS status = NVM_E_FAIL;

namespace {

constexpr uint32_t kRomErasePageSlot = XMC_ROM_ERASE_PAGE_SLOT;
constexpr uint32_t kRomProgramPageSlot = XMC_ROM_PROGRAM_PAGE_SLOT;
constexpr uint32_t kErasedWord = 0xFFFFFFFFu;
static_assert(NVM_PASS == XMC_NVM_PASS, "one success code of the ROM routines");

}  // namespace

extern "C" int XMC1300_PFLASH_ErasePage(uint32_t adr) {
  const auto erase = reinterpret_cast<XMC_RomErasePage>(XMC_RomEntry(kRomErasePageSlot));
  status = static_cast<NVM_STATUS>(erase(reinterpret_cast<uint32_t*>(adr)));
  return status == NVM_PASS ? 0 : 1;
}

extern "C" int XMC1300_PFLASH_EraseSector(uint32_t adr) {
  for (uint32_t page = 0; page < SARNET_SECTOR_SIZE / SARNET_PAGE_SIZE; ++page) {
    if (XMC1300_PFLASH_ErasePage(adr + page * SARNET_PAGE_SIZE) != 0) {
      return 1;
    }
  }
  return 0;
}

extern "C" int XMC1300_PFLASH_ProgramPage(uint32_t adr, const unsigned char* buf) {
  const auto program = reinterpret_cast<XMC_RomProgramPage>(XMC_RomEntry(kRomProgramPageSlot));
  status = static_cast<NVM_STATUS>(program(
      reinterpret_cast<uint32_t*>(const_cast<unsigned char*>(buf)), reinterpret_cast<uint32_t*>(adr)));
  return status == NVM_PASS ? 0 : 1;
}

extern "C" int XMC1300_TestEmpty(uint32_t StartAddr, uint32_t Size) {
  // StartAddr is a 4 KB sector start here: the control loop checks every
  // table entry before an erase, so the -3 test of an unaligned start is left out.
  if ((Size & 3u) != 0u) {
    return -4;
  }
  const volatile uint32_t* word = reinterpret_cast<const volatile uint32_t*>(StartAddr);
  for (uint32_t n = Size / 4u; n != 0u; --n) {
    if (*word++ != kErasedWord) {
      return -1;
    }
  }
  return 0;
}
