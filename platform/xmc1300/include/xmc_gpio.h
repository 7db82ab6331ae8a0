// Port pins: mode, hysteresis, output level.
#ifndef XMC1300_XMC_GPIO_H
#define XMC1300_XMC_GPIO_H

#include "XMC1300.h"

// Pin mode: the 5-bit IOCR field, already shifted to bits 3..7.
enum XMC_GPIO_MODE_t : uint8_t {
  XMC_GPIO_MODE_INPUT_TRISTATE = 0x00,
  XMC_GPIO_MODE_INPUT_PULL_DOWN = 0x08,
  XMC_GPIO_MODE_INPUT_PULL_UP = 0x10,
  XMC_GPIO_MODE_INPUT_SAMPLING = 0x18,
  XMC_GPIO_MODE_INPUT_INVERTED_TRISTATE = 0x20,
  XMC_GPIO_MODE_INPUT_INVERTED_PULL_UP = 0x30,
  XMC_GPIO_MODE_OUTPUT_PUSH_PULL = 0x80,
  XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT1 = 0x88,
  XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT2 = 0x90,
  XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT3 = 0x98,
  XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT4 = 0xA0,
  XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT5 = 0xA8,
  XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT6 = 0xB0,
  XMC_GPIO_MODE_OUTPUT_PUSH_PULL_ALT7 = 0xB8,
  XMC_GPIO_MODE_OUTPUT_OPEN_DRAIN = 0xC0,
  XMC_GPIO_MODE_OUTPUT_OPEN_DRAIN_ALT6 = 0xF0,
  XMC_GPIO_MODE_OUTPUT_OPEN_DRAIN_ALT7 = 0xF8,
};

enum XMC_GPIO_INPUT_HYSTERESIS_t : uint8_t {
  XMC_GPIO_INPUT_HYSTERESIS_STANDARD = 0,
  XMC_GPIO_INPUT_HYSTERESIS_LARGE = 1,
};

// OMR bits for pin 0; 0 leaves the output latch as it is.
enum XMC_GPIO_OUTPUT_LEVEL_t : uint32_t {
  XMC_GPIO_OUTPUT_LEVEL_LOW = 0x10000u,
  XMC_GPIO_OUTPUT_LEVEL_HIGH = 0x1u,
};

struct XMC_GPIO_CONFIG_t {
  XMC_GPIO_MODE_t mode;                          // 8 bit
  XMC_GPIO_INPUT_HYSTERESIS_t input_hysteresis;  // 8 bit
  XMC_GPIO_OUTPUT_LEVEL_t output_level;          // 32 bit
};
static_assert(sizeof(XMC_GPIO_CONFIG_t) == 8, "GPIO record layout");
static_assert(offsetof(XMC_GPIO_CONFIG_t, input_hysteresis) == 1, "GPIO record layout");
static_assert(offsetof(XMC_GPIO_CONFIG_t, output_level) == 4, "GPIO record layout");

extern "C" {
// Hysteresis, then (port 2) digital input enabled, then the output level, then the mode:
// an output pin never drives a stale level.
void XMC_GPIO_Init(XMC_GPIO_PORT_t* port, uint8_t pin, const XMC_GPIO_CONFIG_t* config);
}

static inline void XMC_GPIO_ToggleOutput(XMC_GPIO_PORT_t* port, uint8_t pin) { port->OMR = PORT_OMR_TOGGLE(pin); }
static inline void XMC_GPIO_SetOutputHigh(XMC_GPIO_PORT_t* port, uint8_t pin) { port->OMR = 0x1u << pin; }
static inline void XMC_GPIO_SetOutputLow(XMC_GPIO_PORT_t* port, uint8_t pin) { port->OMR = 0x10000u << pin; }
static inline uint32_t XMC_GPIO_GetInput(const XMC_GPIO_PORT_t* port, uint8_t pin) { return (port->IN >> pin) & 1u; }

#endif
