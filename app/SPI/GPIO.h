// Direct pin operations on port 0 for the six running-light pins: the mode
// field of a pin in its IOCR register (IOCR[0] = IOCR0, IOCR[1] = IOCR4,
// IOCR[2] = IOCR8), and a toggle through OMR (set and reset request together
// invert the output).
#ifndef LUMIQO_GPIO_H
#define LUMIQO_GPIO_H

#include <stdint.h>

#include <XMC1300.h>

static inline void P0_0_set_mode(uint8_t mode) {
  PORT0->IOCR[0] = (PORT0->IOCR[0] & ~0x000000F8u) | static_cast<uint32_t>(mode);
}
static inline void P0_1_set_mode(uint8_t mode) {
  PORT0->IOCR[0] = (PORT0->IOCR[0] & ~0x0000F800u) | (static_cast<uint32_t>(mode) << 8);
}
static inline void P0_6_set_mode(uint8_t mode) {
  PORT0->IOCR[1] = (PORT0->IOCR[1] & ~0x00F80000u) | (static_cast<uint32_t>(mode) << 16);
}
static inline void P0_7_set_mode(uint8_t mode) {
  PORT0->IOCR[1] = (PORT0->IOCR[1] & ~0xF8000000u) | (static_cast<uint32_t>(mode) << 24);
}
static inline void P0_8_set_mode(uint8_t mode) {
  PORT0->IOCR[2] = (PORT0->IOCR[2] & ~0x000000F8u) | static_cast<uint32_t>(mode);
}
static inline void P0_9_set_mode(uint8_t mode) {
  PORT0->IOCR[2] = (PORT0->IOCR[2] & ~0x0000F800u) | (static_cast<uint32_t>(mode) << 8);
}

static inline void P0_0_toggle(void) { PORT0->OMR = 0x00010001u << 0; }
static inline void P0_1_toggle(void) { PORT0->OMR = 0x00010001u << 1; }
static inline void P0_6_toggle(void) { PORT0->OMR = 0x00010001u << 6; }
static inline void P0_7_toggle(void) { PORT0->OMR = 0x00010001u << 7; }
static inline void P0_8_toggle(void) { PORT0->OMR = 0x00010001u << 8; }
static inline void P0_9_toggle(void) { PORT0->OMR = 0x00010001u << 9; }

#endif
