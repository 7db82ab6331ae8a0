// TRIAL_Confirm: see Confirm.h. The state is rewritten through the boot-ROM
// routine the flasher uses (erase if needed, program, verify), with interrupts
// off: a handler must not run from flash while the routine has it busy.
//
// The new state goes to the status area's other page, never over the page that
// holds the current one: a power cut anywhere in the write leaves the current
// state whole, and the image simply stays on trial until its next power-on.
//
// The same write raises the rollback floor to this image's security counter (its manifest, when
// it is signed; the start-up stage checked it before the trial), so no older image can be
// recorded and started after it; the floor never goes down, so a revert keeps it.
//
// The watchdog is stopped, not serviced: this application hands the chip to the
// flasher, which takes it over anyway. It is stopped only after the new state
// has been read back, so a failed write leaves the trial to end by its bound.
#include "Confirm.h"

#include <XMC1300.h>
#include <bsl_image.h>
#include <bsl_manifest.h>

namespace {

// The partition this code is linked into.
uint8_t RunningPartition() {
  const uint32_t here = reinterpret_cast<uint32_t>(&TRIAL_Confirm);
  return here >= BSL_PARTITION2_START ? 2 : 1;
}

void StopWatchdog() {
  // Gated: the start-up stage never armed it (a confirmed or unrecorded start).
  if ((SCU_CLK->CGATSTAT0 & XMC_SCU_PERIPHERAL_CLOCK_WDT) != 0u) return;
  WDT->CTR = 0u;
}

}  // namespace

extern "C" int TRIAL_Confirm(void) {
  // Flash changes here only through the routine below, which returns when done.
  const uint8_t* area = reinterpret_cast<const uint8_t*>(BSL_STATUS_AREA_ADDR);
  const uint8_t* current = bsl_status_current(area);
  uint32_t words[BSL_STATUS_PAGE_LEN / 4u];  // the ROM routine takes a word-aligned source
  uint8_t* page = reinterpret_cast<uint8_t*>(words);
  for (uint32_t i = 0; i < BSL_STATUS_PAGE_LEN; ++i) page[i] = current[i];
  const uint8_t running = RunningPartition();
  if (bsl_confirm_page(page, running)) {
    uint32_t counter = 0;
    if (bsl_record_valid(page, running) &&
        bsl_manifest_counter(reinterpret_cast<const uint8_t*>(bsl_partition_start(running)),
                             bsl_record_field(page, running, BSL_RECORD_LENGTH_AT), &counter))
      bsl_status_raise_floor(page, counter);
    bsl_status_seal(page, area);
    const uint32_t dst = BSL_STATUS_AREA_ADDR + BSL_STATUS_PAGE_LEN * bsl_status_next_index(area);
    const auto program = reinterpret_cast<XMC_RomProgramPage>(XMC_RomEntry(XMC_ROM_PROGRAM_PAGE_SLOT));
    // Interrupts off around the routine only: the SPI listener must answer a start byte
    // within the gateway's 20 us gap at any other time.
    __disable_irq();
    const uint32_t result = program(words, reinterpret_cast<uint32_t*>(dst));
    __enable_irq();
    const volatile uint8_t* written = reinterpret_cast<const volatile uint8_t*>(dst);
    bool same = result == XMC_NVM_PASS;
    for (uint32_t i = 0; same && i < BSL_STATUS_PAGE_LEN; ++i) same = written[i] == page[i];
    if (!same) return 0;
  }
  StopWatchdog();
  return 1;
}
