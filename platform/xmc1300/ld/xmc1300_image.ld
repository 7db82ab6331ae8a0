/* Section order of every image that runs from flash (gateway, application):
 *   __Vectors (24 B) | Reset_Handler at +0x18, code, constants | eROData: veneer block (312 B)
 *   | DataLoadAddr: initialised data | __ram_code_load: end of the image.
 * Data lies in DATA (0x20000548 ..); the application's data must stay below 0x20002000, where
 * the flasher is copied, since the flasher runs on the application's stack and clock. */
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
  ASSERT(VeneerStart == 0x2000000C && __veneer_size == 312, "veneer block must be 312 bytes at 0x2000000C")
  ASSERT(LOADADDR(.VENEER_Code) == eROData, "veneer block must follow the constants")

  .stack (__initial_sp - stack_size) (NOLOAD) :
  {
    . += stack_size;
  } > STACK

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
  } > DATA AT > IMAGE
  DataLoadAddr = LOADADDR(.data);
  __data_size = __data_end - __data_start;

  .ram_code : ALIGN(4)
  {
    __ram_code_start = .;
    *(.ram_code .ram_code.*)
    . = ALIGN(4);
    __ram_code_end = .;
  } > DATA AT > IMAGE
  __ram_code_load = LOADADDR(.ram_code);
  __ram_code_size = __ram_code_end - __ram_code_start;
  ASSERT(__ram_code_size == 0, "no code may run from SRAM")

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > DATA
  __bss_size = __bss_end - __bss_start;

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
