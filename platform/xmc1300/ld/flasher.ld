/* Link layout of the SRAM flasher: runs at 0x20002000 (the application copies the 2048-byte
 * store from flash 0x10012000 there; store offset N = link address 0x20002000 + N).
 *   __Vectors (24 B, executed as code) | Reset_Handler at +0x18, code, constants | eROData
 *   | DataLoadAddr: initialised data | __ram_code_load: end of the image (at most 2048 B).
 * The flasher installs no veneers, so its image carries no veneer block. Its data lies from
 * 0x20000548 and must end below 0x20002000; it keeps the application's stack below. */
#include "memory_map.h"

MEMORY
{
  IMAGE (rwx) : ORIGIN = XMC_FLASHER_RUN_ADDR, LENGTH = XMC_FLASHER_STORE_SIZE
}
INCLUDE xmc1300_sram.ld
ENTRY(Reset_Handler)

SECTIONS
{
  .text :
  {
    KEEP(*(.Xmc.Vectors))
    ASSERT(. == ORIGIN(IMAGE) + 0x18, "vector header must be six words");
    KEEP(*(.Xmc.Reset))
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > IMAGE
  eROData = .;
  /* The flasher runs on the application's veneers: the area it leaves alone. */
  VeneerStart = XMC_VENEER_ADDR;
  VeneerEnd = XMC_VENEER_ADDR + XMC_VENEER_SIZE;

  INCLUDE xmc1300_tail.ld

  ASSERT(DataLoadAddr == eROData, "initialised data must follow the constants")
  ASSERT(__bss_end <= XMC_FLASHER_RUN_ADDR, "flasher data must end below its own image at 0x20002000")
}
