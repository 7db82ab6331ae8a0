/* Output helpers shared by the target and host builds. */
#include "rt.h"

/* Builds digits from the last backwards in a stack buffer, then hands the text to the platform's
   rt_puts. */
void rt_hex(uint32_t v) {
  char buf[9];
  for (int i = 7; i >= 0; --i) {
    buf[i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  }
  buf[8] = 0;
  rt_puts(buf);
}

void rt_dec(int32_t v) {
  char buf[12];
  int i = 11;
  /* Negating as unsigned also works for INT32_MIN, giving 2147483648. */
  uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
  buf[i] = 0;
  do {
    buf[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) buf[--i] = '-';
  rt_puts(buf + i);
}

void rt_line(const char* label, uint32_t v) {
  rt_puts(label);
  rt_putc('=');
  rt_hex(v);
  rt_putc('\n');
}
