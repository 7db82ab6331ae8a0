/* Real compiled code for the core: integer maths, software division, function
   pointers, a switch table, memcpy/memset, recursion. The host runs the same
   source; both outputs must match. */
#include <stdint.h>
#include <string.h>

#include "rt.h"

/* Prints one labelled line per section, each folding many operations into a single value, so that
   a wrong result anywhere changes the text that is compared. The division, function-pointer and
   buffer sections draw from one generator state in that order, so an extra or missing draw shifts
   the data of the later ones. */
static uint32_t lcg(uint32_t* s) {
  *s = *s * 1664525u + 1013904223u;
  return *s;
}

/* Bitwise reflected CRC-32. The term 0u - (c & 1) is all ones when the low bit is set and zero
   otherwise, which applies the polynomial without a branch. With n = 0 the result is 0. */
static uint32_t crc32(const uint8_t* p, unsigned n) {
  uint32_t c = 0xFFFFFFFFu;
  while (n--) {
    c ^= *p++;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

/* Wrapping arithmetic: the results must not depend on undefined behaviour. */
static int32_t add(int32_t a, int32_t b) { return (int32_t)((uint32_t)a + (uint32_t)b); }
static int32_t sub(int32_t a, int32_t b) { return (int32_t)((uint32_t)a - (uint32_t)b); }
static int32_t mul(int32_t a, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)b); }
/* Returns 0 for the two divisions C leaves undefined: by zero, and INT32_MIN / -1, whose quotient
   does not fit. */
static int32_t dvd(int32_t a, int32_t b) { return b && !(a == INT32_MIN && b == -1) ? a / b : 0; }
static int32_t mod(int32_t a, int32_t b) { return b && !(a == INT32_MIN && b == -1) ? a % b : 0; }
static int32_t (*const ops[])(int32_t, int32_t) = {add, sub, mul, dvd, mod};

__attribute__((noinline)) static int classify(unsigned v) {
  switch (v) {  /* dense enough for a table */
    case 0: return 11;
    case 1: return 23;
    case 2: return 5;
    case 3: return 97;
    case 4: return 41;
    case 5: return 3;
    case 6: return 77;
    case 7: return 19;
    case 8: return 64;
    case 9: return 2;
    default: return -1;
  }
}

static uint64_t fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static uint8_t bufA[300], bufB[300];

int main(void) {
  uint32_t s = 12345;
  uint32_t acc = 0;
  for (int i = 0; i < 200; ++i) {
    /* The modulo keeps the shift at 30 or less. At 30 only two bits of b remain, so zero is
       possible and is replaced below. */
    uint32_t a = lcg(&s), b = lcg(&s) >> (i % 31);
    if (b == 0) b = 7;
    acc ^= a / b;
    acc += a % b;
    int32_t sa = (int32_t)a, sd = (int32_t)(b | 1);
    /* The divisor is odd and so never zero, but -1 could still overflow with INT32_MIN. */
    if (sd == -1) sd = 3;
    acc ^= (uint32_t)(sa / sd);
    acc += (uint32_t)(sa % sd);
    acc = (acc << 3) | (acc >> 29);
  }
  rt_line("division", acc);

  uint64_t w = 0x123456789ABCDEFull;
  for (int i = 0; i < 50; ++i) w = w * 6364136223846793005ull + 1442695040888963407ull;
  rt_line("mul64 hi", (uint32_t)(w >> 32));
  rt_line("mul64 lo", (uint32_t)w);
  rt_line("div64", (uint32_t)(w / 1000003u));

  int32_t r = 1;
  /* Operands run from -500 to 499, zero included; dvd and mod handle that case. */
  for (int i = 0; i < 40; ++i) r = ops[i % 5](r, (int32_t)(lcg(&s) % 1000) - 500);
  rt_puts("fptr=");
  rt_dec(r);
  rt_putc('\n');

  uint32_t sum = 0;
  for (unsigned i = 0; i < 30; ++i) sum = sum * 3 + (uint32_t)classify(i % 12);
  rt_line("switch", sum);

  for (unsigned i = 0; i < sizeof bufA; ++i) bufA[i] = (uint8_t)lcg(&s);
  memset(bufB, 0x5A, sizeof bufB);
  memcpy(bufB + 3, bufA + 1, 257);
  /* Bytes 4..103 move to 10..109; the ranges overlap, so memcpy would be undefined here. */
  memmove(bufB + 10, bufB + 4, 100);
  rt_line("crc", crc32(bufB, sizeof bufB));

  rt_line("fib", (uint32_t)fib(20));
  int16_t sh = -1234;
  int8_t sb = -7;
  /* The product is 8638 (0x21BE) and the zero-extended shift 8037 (0x1F65), giving 0x3EDB. */
  rt_line("sext", (uint32_t)(sh * sb) ^ (uint32_t)((uint16_t)sh >> 3));
  return 0;
}
