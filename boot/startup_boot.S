/* Header and reset entry of the target's start-up stage at 0x10001000. The boot ROM sets MSP
 * from word 0, applies words 4 and 5 (CLKCR for the boot clock, and the clock gates to open:
 * MATH, which every image's division needs) and jumps to word 1. The stage installs no veneers
 * and keeps no data: each image it starts installs its own veneers, data and clock. */
    .syntax unified
    .cpu cortex-m0
    .thumb

#include "xmc_startup.inc"
#define XMC_LINKER_SCRIPT /* plain literals */
#include "memory_map.h"

    .section .Xmc.Vectors, "a", %progbits
    XMC_IMAGE_HEADER Default_handler

    .section .Xmc.Reset, "ax", %progbits
    .align 1
    .globl Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    /* The stage's own stack (memory_map.h): its signature check needs more than an image's. */
    ldr r0, =XMC_BOOT_STACK_TOP
    mov sp, r0
    bl BootMain
    .size Reset_Handler, . - Reset_Handler

/* Right behind the reset routine, as in the other images. */
    .globl Default_handler
    .type Default_handler, %function
    .thumb_func
Default_handler:
    b Default_handler
    .size Default_handler, . - Default_handler

    .ltorg

/* The entry table the flasher calls (boot/boot_entries.h), at a fixed place behind the reset
 * routine: XMC_BOOT_ENTRIES_ADDR (boot.ld checks). */
    .org XMC_BOOT_ENTRIES_ADDR - XMC_BOOT_BASE - 0x18
    .align 2
    .globl BootEntries
    .type BootEntries, %object
BootEntries:
    .word 0x544E4542            /* BOOT_ENTRIES_MAGIC, "BENT" */
    .word BootCheckManifest
    .word BootSha256Init
    .word BootSha256Update
    .word BootSha256Final
    .size BootEntries, . - BootEntries

/* BootCheckManifest(const BootCheckRequest* r): BootCheckRequest(r) on the stack r->stackTop
 * names, and back on the caller's (the flasher's caller is an application's 1 KB stack). */
    .text
    .align 1
    .globl BootCheckManifest
    .type BootCheckManifest, %function
    .thumb_func
BootCheckManifest:
    push {r4, lr}
    mov r4, sp
    ldr r1, [r0, #20]           /* BootCheckRequest::stackTop */
    mov sp, r1
    bl BootCheckRequest
    mov sp, r4
    pop {r4, pc}
    .size BootCheckManifest, . - BootCheckManifest
