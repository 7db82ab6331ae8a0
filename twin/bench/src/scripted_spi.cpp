/*
 * Plays both ends of an SPI link for a bench. The slave sends the reply held when a frame begins
 * and picks the next at frame end, so an answer trails its request by at least one frame. The
 * master works through a queue of transfers and pauses, each step scheduling the next until the
 * queue is empty.
 */
#include "twin/bench/scripted_spi.h"

#include <algorithm>

#include "twin/xmc1300/chip.h"

namespace twin::bench {

using xmc1300::SpiFrame;

// ---------------------------------------------------------------- slave

uint32_t ScriptedSpiSlave::spiFrameStart(const SpiFrame& f) {
  selected_ = f.select == 0;
  if (!selected_) return xmc1300::spiIdle(f.bits);
  driven_ = reply;
  return driven_;
}

void ScriptedSpiSlave::spiFrameEnd(const SpiFrame& f) {
  if (!selected_) return;
  selected_ = false;
  frames.push_back({f.start, f.end, uint8_t(f.mosi), driven_});
  if (!respond) return;
  if (auto r = respond(uint8_t(f.mosi), f.end)) {
    uint8_t v = *r;
    // Until the delay has passed, a new frame still sends the old reply: with a loadDelay of 50,
    // one starting 30 after f.end gets it.
    if (loadDelay == 0 || !clock_) reply = v;
    else clock_->schedule(f.end + loadDelay, [this, v] { reply = v; });
  }
}

// ---------------------------------------------------------------- master

void ScriptedSpiMaster::transfer(uint8_t mosi) { ops_.push_back(Op{Op::Transfer, mosi, 0, false}); }
void ScriptedSpiMaster::sendByte(uint8_t b) {
  ops_.push_back(Op{Op::Transfer, b, 0, false});
  ops_.push_back(Op{Op::Pause, 0, gap, false});
  // Only this second copy records an answer, because the response to the first byte can arrive no
  // sooner.
  ops_.push_back(Op{Op::Transfer, b, 0, true});
  ops_.push_back(Op{Op::Pause, 0, pairGap, false});
}
void ScriptedSpiMaster::pause(Ps d) { ops_.push_back(Op{Op::Pause, 0, d, false}); }

void ScriptedSpiMaster::start(Ps t) {
  if (!clock_ || active_ || ops_.empty()) return;
  active_ = true;
  // A t before the end of the last frame or pause is moved up to it.
  clock_->schedule(std::max(t, lineFree_), [this] { pump(); });
}

void ScriptedSpiMaster::pump() {
  if (ops_.empty()) {
    active_ = false;
    return;
  }
  Op op = ops_.front();
  ops_.pop_front();
  Ps t = clock_->now();
  if (op.kind == Op::Pause) {
    lineFree_ = t + op.d;
    clock_->schedule(t + op.d, [this] { pump(); });
    return;
  }
  frame(op.mosi, op.answer, t);
}

void ScriptedSpiMaster::frame(uint8_t mosi, bool answer, Ps start) {
  SpiFrame f;
  f.start = start;
  f.end = start + 8 * bitTime;
  f.bits = 8;
  f.clocked = true;
  f.select = 0;
  f.mosi = mosi;
  if (spiBus_) spiBus_->spiFrameStart(f);
  clock_->schedule(f.end, [this, f, answer] {
    uint8_t miso = uint8_t(spiBus_ ? spiBus_->spiFrameEnd(f) : 0xFF);
    frames.push_back({f.start, f.end, uint8_t(f.mosi), miso});
    if (answer) answers.push_back(miso);
    lineFree_ = f.end;
    pump();
  });
}

}  // namespace twin::bench
