/* Output sections after code, constants (and, in a flash image, the veneer block), shared by
 * xmc1300_image.ld and flasher.ld; INCLUDEd inside their SECTIONS:
 *   DataLoadAddr: initialised data | __ram_code_load: end of the image | bss, .no_init in SRAM.
 * What differs between the two (veneers, where data may end) stays in the including script. */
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
  ASSERT(__ram_code_size == 0, "no code may run from SRAM or be copied within it")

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
