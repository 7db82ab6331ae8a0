// Helpers of the chip tests: load a test program, poke registers the way the
// core does (through the Device interface), XMCLib-style divider values.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "twin/bench/bench.h"

namespace tp {

using twin::bench::Bench;
using twin::xmc1300::Chip;
using twin::xmc1300::Ps;

// TP_DIR must be a string macro set by the build; "idle" becomes TP_DIR/idle.hex.
inline std::string program(const std::string& name) { return std::string(TP_DIR) + "/" + name + ".hex"; }

// The ASSERT macros need a void function, and a failure returns only from this helper: the calling
// test goes on unless it checks for a fatal failure.
inline void load(Bench& b, Chip& c, const std::string& name) {
  std::string err;
  ASSERT_TRUE(b.loadHex(c, program(name), err)) << err;
}

inline void load(Chip& c, const std::string& name) {
  twin::xmc1300::HexImage img;
  std::string err;
  ASSERT_TRUE(twin::xmc1300::readIntelHexFile(program(name), img, err)) << err;
  // Each segment goes to its own address, so gaps between segments are not written here.
  for (const auto& [a, d] : img.segments) c.loadFlash(a, d.data(), d.size());
}

// Register access as the core makes it (the chip routes by address).
inline uint32_t rd(Chip& c, uint32_t addr) {
  uint32_t v = 0;
  twin::core::Device* d = nullptr;
  // Keep these ranges in step with the ones in wr(). The port bound ends at 0x300, so the index
  // from address bits 8 and 9 is 0 to 2.
  if (addr >= 0x48000000 && addr < 0x48000400) d = &c.usic0();
  else if (addr >= 0x48030000 && addr < 0x48031000) d = &c.vadc();
  else if (addr >= 0x40040000 && addr < 0x40040300) d = &c.port((addr >> 8) & 3);
  else if (addr >= 0x40010000 && addr < 0x40011000) d = &c.scu();
  else if (addr >= 0x40030000 && addr < 0x40030100) d = &c.math();
  else if (addr >= 0x40050000 && addr < 0x40050100) d = &c.nvm();
  else if (addr >= 0x40020000 && addr < 0x40020100) d = &c.wdt();
  // EXPECT rather than ASSERT because the function returns a value; an address outside the ranges
  // fails the test and reads as 0.
  EXPECT_NE(d, nullptr) << std::hex << addr;
  if (d) d->read(addr, 4, v, c.cpu().cycles());
  return v;
}
inline void wr(Chip& c, uint32_t addr, uint32_t v, unsigned size = 4) {
  twin::core::Device* d = nullptr;
  if (addr >= 0x48000000 && addr < 0x48000400) d = &c.usic0();
  else if (addr >= 0x48030000 && addr < 0x48031000) d = &c.vadc();
  else if (addr >= 0x40040000 && addr < 0x40040300) d = &c.port((addr >> 8) & 3);
  else if (addr >= 0x40010000 && addr < 0x40011000) d = &c.scu();
  else if (addr >= 0x40030000 && addr < 0x40030100) d = &c.math();
  else if (addr >= 0x40050000 && addr < 0x40050100) d = &c.nvm();
  else if (addr >= 0x40020000 && addr < 0x40020100) d = &c.wdt();
  ASSERT_NE(d, nullptr) << std::hex << addr;
  // The device's accept or refuse result is dropped, so a test sees a refused write only through
  // its effects, such as the firmwareErrors count. The access is stamped with the current cycle
  // and executes no instruction.
  d->write(addr, size, v, c.cpu().cycles());
}

// The fractional-divider search the chip maker's library documents: the
// STEP with the smallest fractional remainder of PDIV.
struct Divider { uint32_t fdr, brg; };
// PDIV is worked out with 10 fraction bits. For 32 MHz, 400000 baud and oversampling 2 it is 40 *
// step; step 896 gives 35840, which is 35 with remainder 0, so fdr is 0x8380 and brg 0x220400.
inline Divider xmclibDivider(uint32_t pclk, uint32_t rate, uint32_t oversampling) {
  // Scaling by 100 drops the last two digits, and a rate below 100 would divide by zero.
  uint32_t pc = pclk / 100, r = rate / 100;
  uint32_t bestStep = 1, bestInt = 1, bestFrac = 0x3FF;
  for (uint32_t step = 1023; step > 0; --step) {
    uint32_t pdiv = uint32_t((uint64_t(pc) * step) / (uint64_t(r) * oversampling));
    uint32_t pint = pdiv >> 10, frac = pdiv & 0x3FF;
    // Steps run downwards and the comparison is strict, so the largest step wins a tie.
    if (pint < 1024 && frac < bestFrac) bestFrac = frac, bestInt = pint, bestStep = step;
  }
  // Both brg fields hold their value minus one.
  return {(2u << 14) | bestStep, ((oversampling - 1) << 10) | ((bestInt - 1) << 16)};
}

constexpr uint32_t U0C0 = 0x48000000, U0C1 = 0x48000200;
constexpr uint32_t PORT0 = 0x40040000, PORT1 = 0x40040100;

// Each register holds four pins, one byte each: pin 9 is at port + 0x18, shifted by 8. The mode is
// given already in place in bits 3 to 7; the other pins and the low three bits are kept.
inline void pinMode(Chip& c, uint32_t port, unsigned pin, uint32_t mode) {
  uint32_t a = port + 0x10 + 4 * (pin / 4);
  unsigned sh = 8 * (pin % 4);
  wr(c, a, (rd(c, a) & ~(0xF8u << sh)) | (mode << sh));
}

// UART on channel 1 as the gateway sets it up (FIFOs optional).
inline void uartSetup(Chip& c, uint32_t baud, bool fifos = true, uint32_t rxDptr = 32, uint32_t txDptr = 0) {
  // The divider fits the clock at this moment, so call this after any clock change.
  Divider d = xmclibDivider(c.mclkHz(), baud, 16);
  wr(c, U0C1 + 0x0C, 3);
  wr(c, U0C1 + 0x10, d.fdr);
  wr(c, U0C1 + 0x14, d.brg);
  wr(c, U0C1 + 0x3C, (9u << 8) | 1);                                   // SP 9, SMD
  wr(c, U0C1 + 0x34, 2 | (1u << 8) | (7u << 16) | (7u << 24));         // PDL, TRM, 8 bits
  wr(c, U0C1 + 0x38, (1u << 10) | (1u << 8));                          // TDEN, TDSSM
  wr(c, U0C1 + 0x1C, 0);                                               // DX0 source 0 (P1.3)
  // Without FIFOs their registers are left as they were, not cleared.
  if (fifos) {
    wr(c, U0C1 + 0x10C, (rxDptr) | (31u << 8) | (6u << 24));
    wr(c, U0C1 + 0x108, (txDptr) | (0u << 8) | (6u << 24));
  }
  // The protocol is selected only after divider, frame and FIFOs are set.
  wr(c, U0C1 + 0x40, 2);                                               // ASC
  pinMode(c, PORT1, 3, 0x10);
  pinMode(c, PORT1, 2, 0xB8);
}

inline void spiMasterSetup(Chip& c) {
  Divider d = xmclibDivider(c.mclkHz(), 400000, 2);
  wr(c, U0C0 + 0x0C, 3);
  wr(c, U0C0 + 0x10, d.fdr);
  wr(c, U0C0 + 0x14, d.brg);
  wr(c, U0C0 + 0x34, 1 | 2 | (1u << 8) | (7u << 16) | (7u << 24));
  wr(c, U0C0 + 0x38, (1u << 10) | (1u << 8));
  wr(c, U0C0 + 0x3C, 1 | 2 | 4 | 8 | (1u << 16));
  wr(c, U0C0 + 0x1C, 3);
  wr(c, U0C0 + 0x40, 1);
  pinMode(c, PORT1, 0, 0xB8);
  pinMode(c, PORT0, 9, 0xB0);
  pinMode(c, PORT0, 8, 0xB0);
}

// No divider is set, since the master supplies the shift clock. With misoPin false, P1.1 keeps its
// mode.
inline void spiSlaveSetup(Chip& c, bool tdssm, bool pdl = true, bool misoPin = true) {
  wr(c, U0C0 + 0x0C, 3);
  wr(c, U0C0 + 0x34, 1 | (pdl ? 2 : 0) | (1u << 8) | (7u << 16) | (7u << 24));
  wr(c, U0C0 + 0x38, (1u << 10) | (tdssm ? 1u << 8 : 0));
  wr(c, U0C0 + 0x1C, 2);
  wr(c, U0C0 + 0x20, 1);
  wr(c, U0C0 + 0x24, 1 | (1u << 8));
  wr(c, U0C0 + 0x40, 1);
  if (misoPin) pinMode(c, PORT1, 1, 0xB0);
}

}  // namespace tp
