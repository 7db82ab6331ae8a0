// Scripted SPI peers: a slave in place of the target, a master in place of
// the gateway. They are ends of the same wire as a chip's USIC channel
// (twin/xmc1300/spi.h) and run on the clock of the chip they face.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "bsl_protocol.h"

#include "twin/xmc1300/spi.h"

namespace twin::bench {

using xmc1300::Ps;
using xmc1300::kPsPerUs;

// In place of the target (GatewayOnly): records every frame it is selected
// for (select low) and answers from a script. The reply is loaded between
// frames: respond() is asked at the end of each frame; what it returns is
// loaded loadDelay later (a frame that starts before then still carries the
// previous reply).
class ScriptedSpiSlave final : public xmc1300::SpiSlaveEnd {
 public:
  struct Frame { Ps start, end; uint8_t mosi, miso; };
  std::function<std::optional<uint8_t>(uint8_t mosi, Ps end)> respond;
  Ps loadDelay = 0;
  uint8_t reply = 0xFF;  // what the next frame shifts out
  std::vector<Frame> frames;

  void runOn(xmc1300::Chip* chip) { clock_ = chip; }
  xmc1300::Chip* spiClock() override { return clock_; }
  uint32_t spiFrameStart(const xmc1300::SpiFrame& f) override;
  void spiFrameEnd(const xmc1300::SpiFrame& f) override;

 private:
  xmc1300::Chip* clock_ = nullptr;
  bool selected_ = false;
  uint8_t driven_ = 0xFF;  // what this frame shifts out
};

// In place of the gateway (TargetOnly): clocks bytes into the target's SPI
// slave as the gateway does (400 kHz, 8 bits, MSB first, select low per frame)
// and collects what the slave shifted out.
class ScriptedSpiMaster final : public xmc1300::SpiMasterEnd {
 public:
  struct Frame { Ps start, end; uint8_t mosi, miso; };
  Ps bitTime = Ps(1000000000000ull / BSL_SPI_CLOCK_HZ);  // the link's shift clock
  Ps gap = 26 * kPsPerUs;       // between the two transfers of a pair: Ostrel's code path as measured on the bench
  Ps pairGap = 5 * kPsPerUs;    // after a pair (the real gateway then waits for the next UART byte)
  // Queue one frame / a transfer pair (the byte twice, the answer is the
  // second frame's miso) / a pause.
  void transfer(uint8_t mosi);
  void sendByte(uint8_t b);
  void pause(Ps d);
  bool idle() const { return ops_.empty() && !active_; }
  std::vector<Frame> frames;
  // The answer to each sendByte (miso of its second frame), in order.
  std::vector<uint8_t> answers;

  void runOn(xmc1300::Chip* chip) { clock_ = chip; }
  xmc1300::Chip* spiClock() override { return clock_; }
  // Starts on the queue at t (or when the line is free) unless already busy.
  void start(Ps t);

 private:
  struct Op { enum { Transfer, Pause } kind; uint8_t mosi; Ps d; bool answer; };
  void pump();
  void frame(uint8_t mosi, bool answer, Ps start);
  xmc1300::Chip* clock_ = nullptr;
  std::deque<Op> ops_;
  bool active_ = false;
  Ps lineFree_ = 0;
};

}  // namespace twin::bench
