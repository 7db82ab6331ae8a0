/* More real compiled code: library sorting and searching through function
   pointers, string routines, struct copies, bit-fields, 64-bit shifts and
   a table-driven state machine. The host runs the same source. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "rt.h"

/* Feeds library calls and compiler-generated code fixed or pseudo-random input and prints the
   results, so that two builds can be compared line by line. Random input comes from next(), whose
   one state runs through the items, the values and then the state machine: an added or reordered
   call changes the later draws. */
struct Item {
  uint16_t key;
  int8_t delta;
  uint8_t flags : 3;
  uint8_t kind : 5;
  char name[6];
};

/* Equal keys fall back to the name, because qsort promises no order among equal elements. */
static int byKey(const void* a, const void* b) {
  const struct Item* x = a;
  const struct Item* y = b;
  if (x->key != y->key) return x->key < y->key ? -1 : 1;
  return strcmp(x->name, y->name);
}

static int cmpU32(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  /* Compared, not subtracted: a wrapped difference could have the wrong sign as an int. */
  return x < y ? -1 : x > y;
}

static uint32_t rng = 0xC0FFEE;
/* Xorshift step; the state must stay nonzero, since zero would yield zero for ever. */
static uint32_t next(void) {
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  return rng;
}

enum State { IDLE, HEADER, BODY, DONE };
static const uint8_t transitions[4][3] = {
    {HEADER, IDLE, IDLE}, {BODY, HEADER, IDLE}, {BODY, DONE, IDLE}, {IDLE, DONE, HEADER}};

int main(void) {
  static struct Item items[40];
  for (unsigned i = 0; i < 40; ++i) {
    uint32_t r = next();
    items[i].key = (uint16_t)(r % 17);
    items[i].delta = (int8_t)(r >> 8);
    items[i].flags = r >> 16;
    items[i].kind = r >> 19;
    for (unsigned k = 0; k < 5; ++k) items[i].name[k] = (char)('a' + (r >> (k * 3)) % 26);
    items[i].name[5] = 0;
  }
  qsort(items, 40, sizeof items[0], byKey);
  uint32_t h = 0;
  for (unsigned i = 0; i < 40; ++i) {
    struct Item copy = items[i];
    /* delta is sign-extended before it turns unsigned, so -1 takes 1 off the hash. */
    h = h * 31 + copy.key + (uint32_t)(int32_t)copy.delta + copy.flags * 7u + copy.kind * 11u;
    h ^= (uint32_t)strlen(copy.name) << (i % 24);
  }
  rt_line("qsort structs", h);
  rt_puts("first ");
  rt_puts(items[0].name);
  rt_puts(" last ");
  rt_puts(items[39].name);
  rt_putc('\n');

  static uint32_t values[200];
  for (unsigned i = 0; i < 200; ++i) values[i] = next() % 100000u;
  qsort(values, 200, sizeof values[0], cmpU32);
  unsigned found = 0;
  for (unsigned i = 0; i < 200; i += 3) {
    uint32_t probe = values[i] + (i & 1); /* hits and (mostly) misses */
    found += bsearch(&probe, values, 200, sizeof values[0], cmpU32) != NULL;
  }
  rt_line("bsearch found", found);
  rt_line("median", values[100]);

  char buf[64];
  strcpy(buf, "alpha,beta;gamma delta");
  size_t span = strcspn(buf, ",;");
  const char* g = strstr(buf, "gamma");
  rt_line("strcspn", (uint32_t)span);
  rt_line("strstr", (uint32_t)(g - buf));
  /* The cast to 32 bits makes the sum 32675 - 42 = 32633 whether long has 32 or 64 bits. */
  rt_line("strtoul", (uint32_t)strtoul("0x7fA3", NULL, 16) + (uint32_t)strtoul("-42", NULL, 10));

  uint64_t w = 0x8000000000000001ull;
  uint32_t acc = 0;
  for (unsigned s = 0; s < 64; s += 7) {
    acc += (uint32_t)(w >> s) ^ (uint32_t)((w << s) >> 32);
    acc += (uint32_t)((int64_t)w >> s);
  }
  rt_line("shift64", acc);

  enum State st = IDLE;
  uint32_t path = 0;
  for (unsigned i = 0; i < 30; ++i) {
    st = (enum State)transitions[st][next() % 3];
    /* Two bits per state, so the word keeps the last 16 of the 30 steps. */
    path = path * 4 + st;
  }
  rt_line("state machine", path);
  return 0;
}
