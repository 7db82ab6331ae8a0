/* Code written, then run: routines copied into SRAM and called (the
   flasher's path), SRAM code patched between calls with halfword, byte and
   word stores, code that rewrites the instruction after its own ISB, and
   flash code copied over SRAM code that has already run. Every result is
   printed; QEMU runs the same image. */
#include <stdint.h>

#include "rt.h"

static volatile union {
  uint32_t w[8];
  uint16_t h[16];
  uint8_t b[32];
} ram;
#define ram_code ram.h
typedef int (*Fn)(int);

static int call(int x) { return ((Fn)((uintptr_t)ram.h | 1u))(x); }

static void load(const uint16_t* code, unsigned n) {
  for (unsigned i = 0; i < n; ++i) ram_code[i] = code[i];
}

/* Copied from flash into SRAM, as the flasher's image is. */
__attribute__((noinline, aligned(4))) static int triple_plus_one(int x) { return 3 * x + 1; }

int main(void) {
  /* adds r0, #5; bx lr */
  static const uint16_t add5[] = {0x3005, 0x4770};
  /* movs r1, #3; muls r0, r1; bx lr */
  static const uint16_t times3[] = {0x2103, 0x4348, 0x4770};
  /* mov r1, pc (this + 4); strh r0, [r1, #4] (the movs below); isb; movs r0, #1; bx lr */
  static const uint16_t rewrite_next[] = {0x4679, 0x8088, 0xF3BF, 0x8F6F, 0x2001, 0x4770};

  load(add5, 2);
  rt_line("add5", (uint32_t)call(10));
  load(times3, 3);  /* the same addresses, other code: the old code must not run again */
  rt_line("times3", (uint32_t)call(7));

  /* The immediate patched between calls, halfword stores. */
  load(add5, 2);
  uint32_t sum = 0;
  for (unsigned k = 0; k < 200; ++k) {
    ram_code[0] = (uint16_t)(0x3000u | (k & 0xFF)); /* adds r0, #k */
    sum += (uint32_t)call(1000);
  }
  rt_line("patched_halfwords", sum);

  /* Byte stores: only the immediate byte changes. */
  sum = 0;
  for (unsigned k = 0; k < 200; ++k) {
    ram.b[0] = (uint8_t)(k * 3);
    sum = sum * 31 + (uint32_t)call(7);
  }
  rt_line("patched_bytes", sum);

  /* Word stores: both instructions at once (adds r0, #k; bx lr). */
  sum = 0;
  for (unsigned k = 0; k < 200; ++k) {
    ram.w[0] = (0x4770u << 16) | 0x3000u | (k & 0xFF);
    sum = sum * 17 + (uint32_t)call((int)k);
  }
  rt_line("patched_words", sum);

  /* The routine rewrites the instruction after its own ISB: movs r0, #k. */
  load(rewrite_next, 6);
  sum = 0;
  for (unsigned k = 0; k < 300; ++k) sum = sum * 7 + (uint32_t)call((int)(0x2000u | (k & 0xFF)));
  rt_line("rewrites_itself", sum);

  /* A compiled flash routine copied over the SRAM code that just ran. */
  const uint16_t* src = (const uint16_t*)((uintptr_t)triple_plus_one & ~1u);
  load(src, 16);
  sum = 0;
  for (unsigned k = 0; k < 100; ++k) sum += (uint32_t)call((int)k);
  rt_line("copied_from_flash", sum);
  rt_line("direct", (uint32_t)triple_plus_one(41));
  return 0;
}
