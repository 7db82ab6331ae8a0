/* Reduced start-up of the SRAM flasher. The application copies the image to 0x20002000 and
 * calls its first byte in Thumb state, from inside its SPI interrupt handler. The six header
 * words therefore run as code: with the values below they decode as twelve register moves and
 * shifts (r0..r2 only), and execution falls through to Reset_Handler at offset 0x18. The layout
 * checks decode them on every build.
 *
 * The flasher keeps the application's stack, clock, veneers and SystemCoreClock: the reset
 * routine only copies the initialised data and clears the zero-initialised data. */
    .syntax unified
    .cpu cortex-m0
    .thumb

#include "xmc_startup.inc"

    .section .Xmc.Vectors, "ax", %progbits
    XMC_IMAGE_HEADER HardFault_Handler

    .section .Xmc.Reset, "ax", %progbits
    .align 1
    .globl Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r0, =__data_start
    ldr r1, =DataLoadAddr
    ldr r2, =__data_size
    XMC_COPY_WORDS
    ldr r0, =__bss_start
    ldr r2, =__bss_size
    XMC_CLEAR_WORDS
    bl main
    b Default_handler
    .pool
    .size Reset_Handler, . - Reset_Handler

/* Right behind the reset routine: in the flasher this keeps header word 3 a small
 * address whose low half decodes as MOVS r0, #imm. */
    .globl Default_handler
    .type Default_handler, %function
    .thumb_func
Default_handler:
    b Default_handler
    .size Default_handler, . - Default_handler

    .weak HardFault_Handler
    .thumb_set HardFault_Handler, Default_handler
