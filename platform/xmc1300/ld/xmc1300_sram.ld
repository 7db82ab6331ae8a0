/* SRAM of a running image, shared by every layout (addresses from memory_map.h):
 *   0x20000000  12 B     not used (the ROM's vectors point past it)
 *   0x2000000C  312 B    veneer area (VeneerStart .. VeneerEnd)
 *   0x20000144  1028 B   stack area: stack_size (1024 B) below __initial_sp = 0x20000548,
 *                        the 4 bytes at 0x20000144 unused
 *   0x20000548  ...      initialised data, then zero-initialised data, below the flasher
 *   0x20002000  2 KB     the flasher, copied from its store (HIGHRAM up to the last word)
 *   0x20003FFC  4 B      SystemCoreClock (.no_init)                                  */
#include "memory_map.h"

MEMORY
{
  VENEER (rwx) : ORIGIN = XMC_VENEER_ADDR, LENGTH = XMC_VENEER_SIZE
  STACK (rw)   : ORIGIN = XMC_STACK_AREA_ADDR, LENGTH = XMC_STACK_TOP - XMC_STACK_AREA_ADDR
  DATA (rw)    : ORIGIN = XMC_STACK_TOP, LENGTH = XMC_FLASHER_RUN_ADDR - XMC_STACK_TOP
  HIGHRAM (rw) : ORIGIN = XMC_FLASHER_RUN_ADDR, LENGTH = XMC_NOINIT_ADDR - XMC_FLASHER_RUN_ADDR
  NOINIT (rw)  : ORIGIN = XMC_NOINIT_ADDR, LENGTH = 4
}
stack_size = XMC_STACK_SIZE;
__initial_sp = ORIGIN(DATA);
