/* Start-up of the images that own the chip (gateway, application): vector header, reset
 * routine, default handler and the exception veneers.
 *
 * The core has no vector table offset register: the boot ROM's vector table sends exception n
 * to SRAM 0x20000000 + 4n. The reset routine installs there a 4-byte veneer per exception
 * (LDR r0 from the handler table that follows the veneers, BX r0); slots of exceptions the
 * device lacks hold 0. The whole block, veneers and table, is 312 bytes from 0x2000000C.
 *
 * The reset routine never loads SP: whoever starts the image (boot ROM or start-up stage) sets
 * MSP from header word 0. */
    .syntax unified
    .cpu cortex-m0
    .thumb

#include "xmc_startup.inc"

/* An image built with XMC_IMAGE_CONFIRMS makes the confirm call of its trial, and says so in
 * header word 2 (BSL_CONFIRM_MARK of bsl_image.h): only such an image starts on trial. */
#ifdef XMC_IMAGE_CONFIRMS
#define XMC_HEADER_MARK 0x464E4F43
#else
#define XMC_HEADER_MARK 0
#endif

    .section .Xmc.Vectors, "a", %progbits
    XMC_IMAGE_HEADER HardFault_Handler, XMC_HEADER_MARK

    .section .Xmc.Reset, "ax", %progbits
    .align 1
    .globl Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    ldr r0, =VeneerStart
    ldr r1, =eROData
    ldr r2, =__veneer_size
    bl .Lcopy_words
    bl SystemInit
    ldr r0, =__data_start
    ldr r1, =DataLoadAddr
    ldr r2, =__data_size
    bl .Lcopy_words
    /* No code runs from SRAM (__ram_code_size is 0; the linker script asserts it). */
    ldr r0, =__bss_start
    ldr r2, =__bss_size
    XMC_CLEAR_WORDS
    /* No static constructors: the linker script asserts .init_array is empty. */
    bl main
    b Default_handler

/* Copy routine, called for the veneers and for the data. */
    .thumb_func
.Lcopy_words:
    XMC_COPY_WORDS
    bx lr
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

    .macro WEAK_HANDLER name
    .weak \name
    .thumb_set \name, Default_handler
    .endm

    WEAK_HANDLER HardFault_Handler
    WEAK_HANDLER SVC_Handler
    WEAK_HANDLER PendSV_Handler
    WEAK_HANDLER SysTick_Handler
    WEAK_HANDLER SCU_0_IRQHandler
    WEAK_HANDLER SCU_1_IRQHandler
    WEAK_HANDLER SCU_2_IRQHandler
    WEAK_HANDLER ERU0_0_IRQHandler
    WEAK_HANDLER ERU0_1_IRQHandler
    WEAK_HANDLER ERU0_2_IRQHandler
    WEAK_HANDLER ERU0_3_IRQHandler
    WEAK_HANDLER MATH0_0_IRQHandler
    WEAK_HANDLER USIC0_0_IRQHandler
    WEAK_HANDLER USIC0_1_IRQHandler
    WEAK_HANDLER USIC0_2_IRQHandler
    WEAK_HANDLER USIC0_3_IRQHandler
    WEAK_HANDLER USIC0_4_IRQHandler
    WEAK_HANDLER USIC0_5_IRQHandler
    WEAK_HANDLER VADC0_C0_0_IRQHandler
    WEAK_HANDLER VADC0_C0_1_IRQHandler
    WEAK_HANDLER VADC0_G0_0_IRQHandler
    WEAK_HANDLER VADC0_G0_1_IRQHandler
    WEAK_HANDLER VADC0_G1_0_IRQHandler
    WEAK_HANDLER VADC0_G1_1_IRQHandler
    WEAK_HANDLER CCU40_0_IRQHandler
    WEAK_HANDLER CCU40_1_IRQHandler
    WEAK_HANDLER CCU40_2_IRQHandler
    WEAK_HANDLER CCU40_3_IRQHandler
    WEAK_HANDLER CCU80_0_IRQHandler
    WEAK_HANDLER CCU80_1_IRQHandler
    WEAK_HANDLER POSIF0_0_IRQHandler
    WEAK_HANDLER POSIF0_1_IRQHandler
    WEAK_HANDLER BCCU0_0_IRQHandler

/* Veneer block: linked to run at 0x2000000C, stored in flash at eROData. */
    .macro VENEER label
    ldr r0, \label
    bx r0
    .endm
    .macro ABSENT count=1
    .rept \count
    .word 0
    .endr
    .endm

    .section .VENEER_Code, "ax", %progbits
    .align 2
    .globl VeneerCode
VeneerCode:
    VENEER .Lh_HardFault          /* 3   0x2000000C */
    ABSENT 7                      /* 4..10 */
    VENEER .Lh_SVC                /* 11  0x2000002C */
    ABSENT 2                      /* 12, 13 */
    VENEER .Lh_PendSV             /* 14  0x20000038 */
    VENEER .Lh_SysTick            /* 15  0x2000003C */
    VENEER .Lh_SCU_0              /* IRQ 0  0x20000040 */
    VENEER .Lh_SCU_1
    VENEER .Lh_SCU_2
    VENEER .Lh_ERU0_0
    VENEER .Lh_ERU0_1
    VENEER .Lh_ERU0_2
    VENEER .Lh_ERU0_3
    VENEER .Lh_MATH0_0
    ABSENT                        /* IRQ 8 */
    VENEER .Lh_USIC0_0            /* IRQ 9  0x20000064 */
    VENEER .Lh_USIC0_1
    VENEER .Lh_USIC0_2
    VENEER .Lh_USIC0_3
    VENEER .Lh_USIC0_4
    VENEER .Lh_USIC0_5
    VENEER .Lh_VADC0_C0_0
    VENEER .Lh_VADC0_C0_1
    VENEER .Lh_VADC0_G0_0
    VENEER .Lh_VADC0_G0_1
    VENEER .Lh_VADC0_G1_0
    VENEER .Lh_VADC0_G1_1
    VENEER .Lh_CCU40_0
    VENEER .Lh_CCU40_1
    VENEER .Lh_CCU40_2
    VENEER .Lh_CCU40_3
    VENEER .Lh_CCU80_0
    VENEER .Lh_CCU80_1
    VENEER .Lh_POSIF0_0
    VENEER .Lh_POSIF0_1
    ABSENT 2                      /* IRQ 29, 30 */
    VENEER .Lh_BCCU0_0            /* IRQ 31 0x200000BC */
    /* Handler table, 0x200000C0 .. 0x20000144. */
.Lh_HardFault:  .word HardFault_Handler
.Lh_SVC:        .word SVC_Handler
.Lh_PendSV:     .word PendSV_Handler
.Lh_SysTick:    .word SysTick_Handler
.Lh_SCU_0:      .word SCU_0_IRQHandler
.Lh_SCU_1:      .word SCU_1_IRQHandler
.Lh_SCU_2:      .word SCU_2_IRQHandler
.Lh_ERU0_0:     .word ERU0_0_IRQHandler
.Lh_ERU0_1:     .word ERU0_1_IRQHandler
.Lh_ERU0_2:     .word ERU0_2_IRQHandler
.Lh_ERU0_3:     .word ERU0_3_IRQHandler
.Lh_MATH0_0:    .word MATH0_0_IRQHandler
.Lh_USIC0_0:    .word USIC0_0_IRQHandler
.Lh_USIC0_1:    .word USIC0_1_IRQHandler
.Lh_USIC0_2:    .word USIC0_2_IRQHandler
.Lh_USIC0_3:    .word USIC0_3_IRQHandler
.Lh_USIC0_4:    .word USIC0_4_IRQHandler
.Lh_USIC0_5:    .word USIC0_5_IRQHandler
.Lh_VADC0_C0_0: .word VADC0_C0_0_IRQHandler
.Lh_VADC0_C0_1: .word VADC0_C0_1_IRQHandler
.Lh_VADC0_G0_0: .word VADC0_G0_0_IRQHandler
.Lh_VADC0_G0_1: .word VADC0_G0_1_IRQHandler
.Lh_VADC0_G1_0: .word VADC0_G1_0_IRQHandler
.Lh_VADC0_G1_1: .word VADC0_G1_1_IRQHandler
.Lh_CCU40_0:    .word CCU40_0_IRQHandler
.Lh_CCU40_1:    .word CCU40_1_IRQHandler
.Lh_CCU40_2:    .word CCU40_2_IRQHandler
.Lh_CCU40_3:    .word CCU40_3_IRQHandler
.Lh_CCU80_0:    .word CCU80_0_IRQHandler
.Lh_CCU80_1:    .word CCU80_1_IRQHandler
.Lh_POSIF0_0:   .word POSIF0_0_IRQHandler
.Lh_POSIF0_1:   .word POSIF0_1_IRQHandler
.Lh_BCCU0_0:    .word BCCU0_0_IRQHandler
    .size VeneerCode, . - VeneerCode
