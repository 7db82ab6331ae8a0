/* Tiny run-time for the core's test programs: semihosting output and exit,
   and the handler names the vector table in rt.c uses. On the host (for the
   reference results) the same calls map to stdio. */
#ifndef TWIN_TEST_RT_H
#define TWIN_TEST_RT_H
#include <stdint.h>

void rt_puts(const char* s);
void rt_putc(char c);
void rt_hex(uint32_t v);     /* 8 hex digits */
void rt_dec(int32_t v);
void rt_line(const char* label, uint32_t v);  /* "label=XXXXXXXX\n" */
void rt_exit(int status) __attribute__((noreturn));

#endif
