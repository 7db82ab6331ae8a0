// Counts boots in SRAM that a system reset keeps; resets itself twice.
#include "tp.h"

int main(void) {
  if (NOINIT[0] != 0xB007B007u) {
    NOINIT[0] = 0xB007B007u;
    NOINIT[1] = 0;
  }
  NOINIT[1] = NOINIT[1] + 1;
  NOINIT[2] = SCU_CLKCR;  // the ROM applied the header's clock word again
  if (NOINIT[1] < 3) {
    REG(0xE000ED0C) = 0x05FA0004;  // AIRCR.SYSRESETREQ
    for (;;) {
    }
  }
  return (int)NOINIT[1];
}
