/* The shapes of idle loop the firmware has, each waiting for one bit of the
   pure STATUS register and then writing a trace mark:
     1. a poll that calls a function placed below it (the flasher's receive
        loop calling its timebase): the call is a backward branch, and the
        callee's PUSH stores the same frame every pass;
     2. a poll that calls a function placed above it: the callee's return is
        a backward branch;
     3. a poll with a short delay loop inside (two back edges a pass);
     4. a poll that stores the same value to RAM every pass.
   Written in assembly so that the placement and the stores are exact. */
#include <stdint.h>

#include "rt.h"

#define REG(a) (*(volatile uint32_t*)(a))
#define TRACE REG(0x40000004)

volatile uint32_t scratch;

void wait_call_below(uint32_t mask);
void wait_call_above(uint32_t mask);
void wait_inner_delay(uint32_t mask);
void wait_same_store(uint32_t mask);

__asm__(
    "  .text\n"
    "  .syntax unified\n"
    "  .thumb\n"
    "  .balign 4\n"
    /* Callee below the loop: saves a frame, reads STATUS, keeps a copy. */
    "  .thumb_func\n"
    "tick_below:\n"
    "  push {r4, r5, lr}\n"
    "  ldr r4, =0x40000000\n"
    "  ldr r0, [r4]\n"
    "  ldr r5, =scratch\n"
    "  str r0, [r5]\n"
    "  pop {r4, r5, pc}\n"
    "  .ltorg\n"
    "  .global wait_call_below\n"
    "  .thumb_func\n"
    "wait_call_below:\n"
    "  push {r4, lr}\n"
    "  movs r4, r0\n"
    "1:\n"
    "  bl tick_below\n"
    "  tst r0, r4\n"
    "  beq 1b\n"
    "  pop {r4, pc}\n"
    "  .global wait_call_above\n"
    "  .thumb_func\n"
    "wait_call_above:\n"
    "  push {r4, lr}\n"
    "  movs r4, r0\n"
    "2:\n"
    "  bl tick_above\n"
    "  tst r0, r4\n"
    "  beq 2b\n"
    "  pop {r4, pc}\n"
    "  .thumb_func\n"
    "tick_above:\n"
    "  push {r4, lr}\n"
    "  ldr r4, =0x40000000\n"
    "  ldr r0, [r4]\n"
    "  pop {r4, pc}\n"
    "  .ltorg\n"
    "  .global wait_inner_delay\n"
    "  .thumb_func\n"
    "wait_inner_delay:\n"
    "  ldr r1, =0x40000000\n"
    "3:\n"
    "  movs r2, #7\n"
    "4:\n"
    "  subs r2, r2, #1\n"
    "  bne 4b\n"
    "  ldr r3, [r1]\n"
    "  tst r3, r0\n"
    "  beq 3b\n"
    "  bx lr\n"
    "  .ltorg\n"
    "  .global wait_same_store\n"
    "  .thumb_func\n"
    "wait_same_store:\n"
    "  ldr r1, =0x40000000\n"
    "  ldr r2, =scratch\n"
    "  movs r3, #0\n"
    "5:\n"
    "  str r3, [r2]\n"
    "  strb r3, [r2, #1]\n"
    "  ldr r3, [r1]\n"
    "  ands r3, r0\n"
    "  beq 5b\n"
    "  bx lr\n"
    "  .ltorg\n");

int main(void) {
  wait_call_below(1);
  TRACE = 1;
  wait_call_above(2);
  TRACE = 2;
  wait_inner_delay(4);
  TRACE = 3;
  wait_same_store(8);
  TRACE = 4;
  return 0;
}
