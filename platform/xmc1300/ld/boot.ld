/* Link layout of the target's start-up stage at 0x10001000 (below partition 1). It keeps no
 * data in SRAM at all: no initialised or zero-initialised data, only the stack that the boot
 * ROM sets from header word 0. */
#include "memory_map.h"

MEMORY
{
  IMAGE (rx) : ORIGIN = XMC_BOOT_BASE, LENGTH = XMC_KEY_PAGE_ADDR - XMC_BOOT_BASE /* the key page follows */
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
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
  } > IMAGE
  ASSERT(BootEntries == XMC_BOOT_ENTRIES_ADDR, "the entry table must stay where the flasher reads it")
  /* The verifier's code copied to SRAM before it runs (crypto/src/gen_mul128_m0.py, gen_sha256_m0.py). */
  ASSERT(xmc_kernels_size <= XMC_CRYPTO_CODE_SIZE, "the verifier's kernels do not fit XMC_CRYPTO_CODE_SIZE")
  ASSERT(xmc_sha256_code_size <= XMC_SHA256_CODE_SIZE, "SHA-256's code does not fit XMC_SHA256_CODE_SIZE")
  eROData = .;
  DataLoadAddr = .;
  __ram_code_load = .;

  .data : { *(.data .data.*) } > DATA AT > IMAGE
  .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > DATA
  ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "the start-up stage keeps no data in SRAM")
  .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } > IMAGE
  ASSERT(SIZEOF(.init_array) == 0, "no static constructors")

  /DISCARD/ :
  {
    *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*)
    *(.no_init .fini_array* .dtors* .eh_frame*)
  }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}
