/* bench-core's CRC loops: CRC-32 over a 1 KB buffer, ROUNDS times, either a
   bit at a time, as the flasher checks a block, or (NIBBLE) a nibble at a
   time from a 16-word table, as the start-up stage checks an image.
   Built twice (two ROUNDS) so that the difference of two runs is the loop
   alone, without start-up or the emulator's own launch. */
#include <stdint.h>

#include "rt.h"

#ifndef ROUNDS
#define ROUNDS 4
#endif

static uint8_t buf[1024];
#ifdef NIBBLE
static const uint32_t nibble[16] = {
    0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u, 0x4DB26158u, 0x5005713Cu,
    0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu, 0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu,
};
#endif

int main(void) {
  for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (uint8_t)(i * 7 + 3);
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned r = 0; r < ROUNDS; ++r) {
    for (unsigned i = 0; i < sizeof buf; ++i) {
      crc ^= buf[i];
#ifdef NIBBLE
      crc = (crc >> 4) ^ nibble[crc & 0xFu];
      crc = (crc >> 4) ^ nibble[crc & 0xFu];
#else
      for (unsigned k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
#endif
    }
  }
  rt_line("crc", ~crc);
  return 0;
}
