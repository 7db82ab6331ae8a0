/*
 * Carries SPI frames from a master to a slave and hands back the slave's word at frame end,
 * notifying observers at both edges. A slave on another clock gets its start and end as events
 * there. miso_ and crossing_ describe one frame, so frames must not overlap.
 */
#include "twin/bench/spi_wire.h"

#include "twin/xmc1300/chip.h"

namespace twin::bench {

using xmc1300::Chip;
using xmc1300::SpiFrame;

void SpiWire::connect(xmc1300::SpiMasterEnd& master, xmc1300::SpiSlaveEnd& slave) {
  master_ = &master;
  slave_ = &slave;
  master.attachSpiBus(this);
}

void SpiWire::spiFrameStart(const SpiFrame& f) {
  miso_ = xmc1300::spiIdle(f.bits);
  crossing_ = false;
  for (const Observer& o : observers_)
    if (o.started) o.started(f);
  if (!slave_ || !f.clocked) return;
  Chip* here = master_->spiClock();
  Chip* there = slave_->spiClock();
  if (there && there != here) {
    // The slave's chip must reach f.start before the master's goes on.
    crossing_ = true;
    if (here) here->requestYield();
    there->schedule(f.start, [this, f, there] {
      miso_ = slave_->spiFrameStart(f);
      there->schedule(f.end, [this, f] { slave_->spiFrameEnd(f); });
    });
    return;
  }
  miso_ = slave_->spiFrameStart(f);
}

uint32_t SpiWire::spiFrameEnd(const SpiFrame& f) {
  // A crossing frame already has its end scheduled on the slave's clock; calling here too would
  // end it twice.
  if (slave_ && f.clocked && !crossing_) slave_->spiFrameEnd(f);
  for (const Observer& o : observers_)
    if (o.ended) o.ended(f, miso_);
  return miso_;
}

}  // namespace twin::bench
