// Does nothing: the peripheral tests drive registers from outside while the
// core sits in a pure loop.
#include "tp.h"

int main(void) {
  for (;;) {
    if (RESULTS[0] == 0xFFFFFFFFu) break;
  }
  return 0;
}
