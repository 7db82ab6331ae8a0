// The SPI wire between a master end and a slave end (twin/xmc1300/spi.h):
// it carries line levels and synchronises the two ends once, whichever they
// are (a chip's USIC channel or a scripted double).
//
// When the slave runs on another chip's clock than the master, the master's
// chip yields at a frame start and the slave is told of the frame at that
// instant on its own clock (the bench's round then brings the slave's chip
// to where the master's stopped, even past the round's end: see Bench::
// runUntil); its reply is on MISO before the master's frame ends. Ends on
// the same clock are called directly. A frame without a clock reaches no
// slave. Every frame is reported to the observers (event log, VCD) at its
// start and at its end, on the master's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "twin/xmc1300/spi.h"

namespace twin::bench {

class SpiWire final : public xmc1300::SpiBus {
 public:
  struct Observer {
    std::function<void(const xmc1300::SpiFrame&)> started;
    std::function<void(const xmc1300::SpiFrame&, uint32_t miso)> ended;
  };
  void connect(xmc1300::SpiMasterEnd& master, xmc1300::SpiSlaveEnd& slave);
  void observe(Observer o) { observers_.push_back(std::move(o)); }

  void spiFrameStart(const xmc1300::SpiFrame& f) override;
  uint32_t spiFrameEnd(const xmc1300::SpiFrame& f) override;

 private:
  xmc1300::SpiMasterEnd* master_ = nullptr;
  xmc1300::SpiSlaveEnd* slave_ = nullptr;
  uint32_t miso_ = 0xFFFFFFFFu;  // the MISO line of the frame in progress
  bool crossing_ = false;        // the frame's slave end runs on another chip's clock
  std::vector<Observer> observers_;
};

}  // namespace twin::bench
