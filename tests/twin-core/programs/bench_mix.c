/* bench-core's mixed load, the kinds of work a benchmark such as CoreMark
   weighs: linked-list walks and reordering, a small integer matrix product,
   a byte-driven state machine and a table CRC-16. ROUNDS as in bench_crc.c. */
#include <stdint.h>

#include "rt.h"

#ifndef ROUNDS
/* Builds a list, matrices, text and a CRC table once, then runs each kernel every round and folds
   the results into two printed values. List order and CRC carry over between rounds, so ROUNDS
   affects the output as well as the time. */
#define ROUNDS 4
#endif

struct Node {
  struct Node* next;
  int16_t value;
  uint16_t index;
};

static struct Node nodes[64];
static int16_t ma[12][12], mb[12][12];
static int32_t mc[12][12];
static uint8_t text[256];
static uint16_t crcTable[256];

/* Turns the links round in place; the old head becomes the tail, and an empty list gives null. */
static struct Node* reverse(struct Node* head) {
  struct Node* prev = 0;
  while (head) {
    struct Node* n = head->next;
    head->next = prev;
    prev = head;
    head = n;
  }
  return prev;
}

static struct Node* findValue(struct Node* head, int16_t v) {
  while (head && head->value != v) head = head->next;
  return head;
}

static uint32_t matrix(int16_t bias) {
  uint32_t sum = 0;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) {
      int32_t acc = 0;
      for (int k = 0; k < 12; ++k) acc += ma[i][k] * (mb[k][j] + bias);
      mc[i][j] = acc;
      sum += (uint32_t)acc;
    }
  return sum;
}

/* A token counts only at the space after it, and one non-digit makes it a word. main's text mixes
   digits and letters in each token and has 36 spaces, so the result is 36. */
static unsigned states(void) {
  unsigned state = 0, numbers = 0, words = 0;
  for (unsigned i = 0; i < sizeof text; ++i) {
    uint8_t c = text[i];
    switch (state) {
      case 0: state = (c >= '0' && c <= '9') ? 1 : (c == ' ' ? 0 : 2); break;
      case 1: if (c == ' ') { ++numbers; state = 0; } else if (c < '0' || c > '9') state = 2; break;
      default: if (c == ' ') { ++words; state = 0; } break;
    }
  }
  return numbers * 1000 + words;
}

static uint16_t crc16(const uint8_t* p, unsigned n, uint16_t crc) {
  while (n--) crc = (uint16_t)((crc << 8) ^ crcTable[((crc >> 8) ^ *p++) & 0xFF]);
  return crc;
}

int main(void) {
  for (unsigned i = 0; i < 64; ++i) {
    nodes[i].next = i + 1 < 64 ? &nodes[i + 1] : 0;
    /* 37 is odd, so the 64 values differ and a search has at most one match. */
    nodes[i].value = (int16_t)((i * 37) & 0xFF);
    nodes[i].index = (uint16_t)i;
  }
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) {
      ma[i][j] = (int16_t)(i * 3 - j);
      mb[i][j] = (int16_t)(j * 5 - i * 2);
    }
  for (unsigned i = 0; i < sizeof text; ++i) text[i] = (uint8_t)((i % 7 == 6) ? ' ' : (i % 3 ? 'a' + i % 26 : '0' + i % 10));
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = (uint16_t)(i << 8);
    /* For i = 1 the set bit reaches 0x8000 after seven shifts, and the eighth leaves 0x1021. */
    for (int k = 0; k < 8; ++k) c = (uint16_t)((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
    crcTable[i] = c;
  }
  struct Node* head = &nodes[0];
  uint32_t check = 0;
  uint16_t crc = 0xFFFF;
  for (unsigned r = 0; r < ROUNDS; ++r) {
    head = reverse(head);
    /* Round 0 walks the reversed list to its tail; round 1 finds index 1 at the second node. */
    struct Node* f = findValue(head, (int16_t)((r * 37) & 0xFF));
    check += f ? f->index : 0xFFFF;
    check += matrix((int16_t)r);
    check += states();
    crc = crc16(text, sizeof text, crc);
  }
  rt_line("check", check);
  rt_line("crc16", crc);
  return 0;
}
