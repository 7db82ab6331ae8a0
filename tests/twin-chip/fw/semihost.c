// Writes one line through semihosting (SYS_WRITE0), then idles: the bench
// command must pass it to the console.
#include "tp.h"

int main(void) {
  static const char line[] = "semihosted: hello from the chip\n";
  register uint32_t op __asm__("r0") = 0x04;
  register const char* arg __asm__("r1") = line;
  __asm__ volatile("bkpt 0xAB" : "+r"(op) : "r"(arg) : "memory");
  for (;;) {
    if (RESULTS[0] == 0xFFFFFFFFu) break;
  }
  return 0;
}
