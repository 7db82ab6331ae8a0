/* Link layout of the SRAM flasher, in two stages, run at 0x20002000 and kept in flash from
 * 0x10012000 (flash offset N = link address 0x20002000 + N):
 *   first stage, the 2 KB store every application copies and calls:
 *     __Vectors (24 B, executed as code) | Reset_Handler at +0x18, the link layer, the first
 *     stage's loop, their constants | eROData | DataLoadAddr: initialised data | padding
 *     | the second stage's check (length, CRC-32) in the store's last 8 bytes
 *   second stage, from store + 2 KB: entry Sarnet_Stage2 first, the rest of the code and
 *     constants, up to XMC_FLASHER_AREA_SIZE in all; copied in and checked by the first stage
 *     before it runs.
 * The first stage's objects are named here; everything else lands in the second stage. Code
 * of the first stage calls the second only through Sarnet_Stage2 (check_layout.py checks every
 * branch of the store). The flasher installs no veneers, so its image carries no veneer block.
 * Its data lies from 0x20000548 and must end below 0x20002000; it keeps the application's
 * stack below. */
#include "memory_map.h"

MEMORY
{
  IMAGE (rwx) : ORIGIN = XMC_FLASHER_RUN_ADDR, LENGTH = XMC_FLASHER_STORE_SIZE - 8
  CHECK (rwx) : ORIGIN = XMC_FLASHER_RUN_ADDR + XMC_FLASHER_STORE_SIZE - 8, LENGTH = 8
  STAGE2 (rwx) : ORIGIN = XMC_FLASHER_RUN_ADDR + XMC_FLASHER_STORE_SIZE,
                 LENGTH = XMC_FLASHER_AREA_SIZE - XMC_FLASHER_STORE_SIZE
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
    *startup_flasher.S.obj(.text .text.*)
    *Stage1.cpp.obj(.text .text.* .rodata .rodata.*)
    *SPI.cpp.obj(.text .text.* .rodata .rodata.*)
    . = ALIGN(4);
  } > IMAGE
  eROData = .;
  /* The flasher runs on the application's veneers: the area it leaves alone. */
  VeneerStart = XMC_VENEER_ADDR;
  VeneerEnd = XMC_VENEER_ADDR + XMC_VENEER_SIZE;

  INCLUDE xmc1300_tail.ld

  /* Filled in after the link (cmake/flasher_check.py): the second stage's length and CRC-32. */
  .stage2_check :
  {
    LONG(__stage2_end - __stage2_start)
    LONG(0xFFFFFFFF)
  } > CHECK

  .stage2 :
  {
    __stage2_start = .;
    KEEP(*(.Sarnet.Stage2Entry))
    ASSERT(. > __stage2_start, "the second stage must begin with its entry");
    *(.text .text.* .gnu.linkonce.t.* .Sarnet.Stage2*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
    __stage2_end = .;
  } > STAGE2

  ASSERT(__stage2_start == ORIGIN(STAGE2), "the second stage starts right after the store")
  ASSERT(DataLoadAddr == eROData, "initialised data must follow the constants")
  ASSERT(__bss_end <= XMC_FLASHER_RUN_ADDR, "flasher data must end below its own image at 0x20002000")
}
