/* Host side of rt.h: the reference results. */
#include <stdio.h>
#include <stdlib.h>

#include "rt.h"

void rt_puts(const char* s) { fputs(s, stdout); }
void rt_putc(char c) { putchar(c); }
void rt_exit(int status) {
  fflush(stdout);
  exit(status);
}
