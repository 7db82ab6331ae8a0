/* Section order of every image that runs from flash (gateway, application):
 *   __Vectors (24 B) | Reset_Handler at +0x18, code, constants | eROData: veneer block (312 B)
 *   | DataLoadAddr: initialised data | __ram_code_load: end of the image.
 * Data lies in DATA (0x20000548 ..); the application's data must stay below 0x20002000, where
 * the flasher is copied, since the flasher runs on the application's stack and clock (the
 * region DATA ends there). */
#include "memory_map.h"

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

  .VENEER_Code : ALIGN(4)
  {
    VeneerStart = .;
    KEEP(*(.VENEER_Code))
    VeneerEnd = .;
  } > VENEER AT > IMAGE
  __veneer_size = SIZEOF(.VENEER_Code);
  ASSERT(VeneerStart == XMC_VENEER_ADDR && __veneer_size == XMC_VENEER_SIZE, "veneer block must be 312 bytes at 0x2000000C")
  ASSERT(LOADADDR(.VENEER_Code) == eROData, "veneer block must follow the constants")

  .stack (__initial_sp - stack_size) (NOLOAD) :
  {
    . += stack_size;
  } > STACK

  INCLUDE xmc1300_tail.ld
}
