"""The copy routine both kernel generators emit: a block of position-independent code, from its
flash place to the SRAM area it runs in. It stays in flash itself (it runs before the copy is
there)."""


def emit_install(emit, name, start, dest, size):
    """void name(void): `size` bytes (a multiple of 4) from `start` to `dest`, word by word."""
    emit(f"@ void {name}(void): the code into SRAM, word by word")
    emit(f"    .section .text.{name},\"ax\",%progbits")
    emit(f"    .global {name}")
    emit(f"    .type {name}, %function")
    emit("    .thumb_func")
    emit(f"{name}:")
    emit(f"    ldr r0, ={start}")
    emit(f"    ldr r1, ={dest}")
    emit(f"    ldr r2, ={size}")
    emit("1:")
    emit("    subs r2, #4")
    emit("    ldr r3, [r0, r2]")
    emit("    str r3, [r1, r2]")
    emit("    bne 1b")
    # The copy is code: no fetch may see the words before they are stored.
    emit("    dsb")
    emit("    isb")
    emit("    bx lr")
    emit("    .ltorg")
    emit(f"    .size {name}, .-{name}")
