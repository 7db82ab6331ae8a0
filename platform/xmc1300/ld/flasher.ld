/* Link layout of the SRAM flasher: runs at 0x20002000 (the application copies the 2048-byte
 * store from flash 0x10012000 there; store offset N = link address 0x20002000 + N).
 *   __Vectors (24 B, executed as code) | Reset_Handler at +0x18, code, constants | eROData
 *   | DataLoadAddr: initialised data | __ram_code_load: end of the image (at most 2048 B).
 * The flasher installs no veneers, so its image carries no veneer block. Its data lies from
 * 0x20000548 and must end below 0x20002000; it keeps the application's stack below. */
MEMORY
{
  IMAGE (rwx) : ORIGIN = 0x20002000, LENGTH = 2048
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
  VeneerStart = 0x2000000C;
  VeneerEnd = 0x20000144;

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
  } > DATA AT > IMAGE
  DataLoadAddr = LOADADDR(.data);
  __data_size = __data_end - __data_start;
  ASSERT(DataLoadAddr == eROData, "initialised data must follow the constants")

  .ram_code : ALIGN(4)
  {
    __ram_code_start = .;
    *(.ram_code .ram_code.*)
    . = ALIGN(4);
    __ram_code_end = .;
  } > DATA AT > IMAGE
  __ram_code_load = LOADADDR(.ram_code);
  __ram_code_size = __ram_code_end - __ram_code_start;
  ASSERT(__ram_code_size == 0, "no code may be copied within SRAM")

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > DATA
  __bss_size = __bss_end - __bss_start;
  ASSERT(__bss_end <= 0x20002000, "flasher data must end below its own image at 0x20002000")

  .no_init (NOLOAD) :
  {
    KEEP(*(.no_init))
  } > NOINIT

  .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } > IMAGE
  ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run: make the object constant-initialised")

  /DISCARD/ :
  {
    *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*)
    *(.fini_array* .dtors* .eh_frame*)
  }

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}
