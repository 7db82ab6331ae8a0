/* The program the GDB tests debug: calls to step into, a variable to watch,
   and a loop that spins until the debugger releases it. */
#include <stdint.h>

#include "rt.h"

volatile uint32_t counter;
volatile uint32_t release;
uint32_t watched;
uint32_t result;

__attribute__((noinline)) uint32_t square(uint32_t x) { return x * x; }

__attribute__((noinline)) void touch(uint32_t v) { watched = v; }

int main(void) {
  uint32_t sum = 0;
  for (uint32_t i = 1; i <= 5; ++i) sum += square(i);
  result = sum;
  touch(sum + 1);
  rt_line("result", result);
  rt_puts("spinning\n");
  while (!release) ++counter;
  rt_puts("released\n");
  return 0;
}
