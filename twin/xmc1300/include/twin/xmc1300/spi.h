// The two typed ends of an SPI wire, at frame level (whole words, not bits).
//
// A master end starts frames on the bus it is attached to and reads MISO
// through its own input stage; a slave end is told of each frame's start
// (and answers with what it drives on MISO) and of its end (and takes MOSI).
// Each end resolves its own pins, select polarity and input inversion; the
// bus between them (twin/bench's SpiWire) only carries line levels, and
// synchronises the two ends when they run on different chips' clocks.
// UsicChannel is both ends (by mode); the bench's scripted doubles are peers.
#pragma once

#include <cstdint>

#include "twin/xmc1300/scheduler.h"

namespace twin::xmc1300 {

class Chip;

inline constexpr uint32_t spiIdle(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// One frame as the master puts it on the lines. A line nobody drives idles
// high: no clock, select 1, MOSI all ones.
struct SpiFrame {
  Ps start = 0, end = 0;
  unsigned bits = 8;
  bool clocked = false;  // the shift clock reaches the line (no clock: no slave shifts)
  int select = 1;        // level of the select line during the frame
  uint32_t mosi = 0;     // the MOSI line's bits, first bit shifted in the highest
};

class SpiSlaveEnd {
 public:
  virtual ~SpiSlaveEnd() = default;
  // The chip whose clock the end runs on (its calls come at that chip's time).
  virtual Chip* spiClock() = 0;
  // At f.start, for a clocked frame: what the slave drives on MISO for the
  // frame (all ones: nothing, the line idles high).
  virtual uint32_t spiFrameStart(const SpiFrame& f) = 0;
  // At f.end of a frame whose start it was told: the slave takes MOSI.
  virtual void spiFrameEnd(const SpiFrame& f) = 0;
};

// What a master's frames go through (the wire, as the master sees it).
class SpiBus {
 public:
  virtual ~SpiBus() = default;
  virtual void spiFrameStart(const SpiFrame& f) = 0;
  // At f.end: the MISO line's bits over the frame.
  virtual uint32_t spiFrameEnd(const SpiFrame& f) = 0;
};

class SpiMasterEnd {
 public:
  virtual ~SpiMasterEnd() = default;
  virtual Chip* spiClock() = 0;
  void attachSpiBus(SpiBus* bus) { spiBus_ = bus; }

 protected:
  SpiBus* spiBus_ = nullptr;
};

}  // namespace twin::xmc1300
