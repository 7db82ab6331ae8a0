// Calls the boot-ROM flash routines with good and bad arguments; results go
// to RESULTS[0..]; ends with a plain store to flash, which must fault.
#include "tp.h"

typedef uint32_t (*erase_fn)(uint32_t* page);
typedef uint32_t (*program_fn)(uint32_t* src, uint32_t* dst);
#define ERASE ((erase_fn)REG(0x100))
#define PROGRAM ((program_fn)REG(0x104))

static uint32_t buf[64 + 1];
static void on_fault(void) { tp_exit(77); }

int main(void) {
  for (int i = 0; i < 64; ++i) buf[i] = 0x11111111u * (uint32_t)(i & 15);
  RESULTS[0] = ERASE((uint32_t*)0x10010000);
  RESULTS[1] = PROGRAM(buf, (uint32_t*)0x10010000);              // erased page
  for (int i = 0; i < 64; ++i) buf[i] = ~buf[i];
  RESULTS[2] = PROGRAM(buf, (uint32_t*)0x10010000);              // replaces the content
  RESULTS[3] = PROGRAM((uint32_t*)0x10001000, (uint32_t*)0x10010100);  // source in flash
  RESULTS[4] = PROGRAM((uint32_t*)((char*)buf + 2), (uint32_t*)0x10010100);
  RESULTS[5] = PROGRAM(buf, (uint32_t*)0x10010080);              // not a page
  RESULTS[6] = PROGRAM(buf, (uint32_t*)0x20001000);              // not flash
  RESULTS[7] = ERASE((uint32_t*)0x10000F00);                     // below user flash
  RESULTS[8] = ERASE((uint32_t*)0x10010010);
  RESULTS[9] = ((uint32_t(*)(void))REG(0x108))();                // other service: not modelled
  RESULTS[15] = 0xD0D0D0D0;
  tp_set_hardfault(on_fault);
  *(volatile uint32_t*)0x10010000 = 0;  // flash is not writable by stores
  return 1;
}
