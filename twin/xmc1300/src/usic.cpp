/*
 * Models a serial module whose channels act as UART, SPI master or SPI slave and keep their FIFOs
 * in one shared buffer. Register writes that could release a word lead to tryStart(), which takes
 * it from the transmit buffer and schedules the end of the shift. That event hands over the word,
 * stores what an SPI master received, and tries the next one. An SPI slave is driven by frame
 * calls from the bus instead. The pin functions decide which signals reach a line, and a
 * generation counter cancels scheduled ends after a reset or disable.
 */
#include "twin/xmc1300/usic.h"

#include <cmath>
#include <cstdio>

#include "twin/xmc1300/chip.h"
#include "twin/xmc1300/pins.h"

namespace twin::xmc1300 {
using namespace usic;

namespace {
// Bits outside the mask keep their old value, so byte and halfword writes leave the rest of a
// register alone.
uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) { return (old & ~mask) | (value & mask); }
// Mirrors the lowest bits and drops those above: 0x13 in 8 bits becomes 0xC8.
uint32_t reverseBits(uint32_t v, unsigned bits) {
  uint32_t r = 0;
  for (unsigned i = 0; i < bits; ++i) r |= ((v >> i) & 1u) << (bits - 1 - i);
  return r;
}
// A shift by 32 would be undefined, hence the separate case.
uint32_t ones(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
}  // namespace

UsicChannel::UsicChannel(Chip& chip, UsicModule& module, unsigned index)
    : chip_(chip), module_(module), index_(index) {
  reset();
}

void UsicChannel::reset() {
  kscfg_ = fdr_ = brg_ = inpr_ = sctr_ = tcsr_ = pcr_ = ccr_ = cmtr_ = psr_ = fmr_ = bypcr_ = byp_ = 0;
  for (auto& d : dxcr_) d = 0;
  tbctr_ = rbctr_ = trbsr_ = 0;
  tbuf_ = 0;
  tdv_ = busy_ = inFrame_ = slaveSelected_ = false;
  // Counts up and is never set back, so an end event scheduled before the reset cannot match it.
  // The word counters are not cleared here.
  ++gen_;
  rbuf_.clear();
  rbufRegs_[0] = rbufRegs_[1] = rbufStat_[0] = rbufStat_[1] = 0;
  tx_ = Fifo{};
  rx_ = Fifo{};
  lastOut_ = 0;
}

// Returns the length of one bit in picoseconds, or 0 when there is no usable clock; tryStart()
// turns that 0 into a firmware error.
Ps UsicChannel::bitTimePs() const {
  if (brg::CLKSEL.get(brg_) != 0) return 0;  // external clock input: not modelled
  // A divider of 1024 gives 125000 ps, or 8 MHz. In ASC mode with an undivided FDR (normal mode,
  // STEP 1023), PDIV 51, PCTQ 0, DCTQ 15 and PPPEN clear, one bit is 125000 * 52 * 16 = 104000000
  // ps, about 9615 baud.
  double mclk = double(Scu::clockDiv(chip_.scu().clkcr())) * 125000.0 / 1024.0;  // ps
  unsigned dm = fdr::DM.get(fdr_), step = fdr::STEP.get(fdr_);
  double fd;
  // Normal mode divides by 1024 - STEP, while fractional mode multiplies the rate by STEP / 1024,
  // so STEP 512 halves it. STEP 0 gives no clock there.
  if (dm == fdr::kDmNormal) fd = mclk * double(1024 - step);
  else if (dm == fdr::kDmFractional && step != 0) fd = mclk * 1024.0 / double(step);
  else return 0;
  double pdiv = double(brg::PDIV.get(brg_) + 1) * (brg::PPPEN.in(brg_) ? 2.0 : 1.0);
  if (mode() == kAsc) {
    double pctq = double(brg::PCTQ.get(brg_) + 1), dctq = double(brg::DCTQ.get(brg_) + 1);
    return Ps(std::llround(fd * pdiv * pctq * dctq));
  }
  return Ps(std::llround(fd * pdiv * 2.0));  // SSC: f_SCLK = f_PDIV / 2
}

// Counts the whole character with its start bit: FLE 7, no parity and STPB 0 give 1 + 8 + 0 + 1 =
// 10 bits.
unsigned UsicChannel::uartCharBits() const {
  unsigned data = sctr::FLE.get(sctr_) + 1;
  unsigned parity = ccr::PM.get(ccr_) >= 2 ? 1 : 0;
  unsigned stop = pcr_asc::STPB.get(pcr_) + 1;
  return 1 + data + parity + stop;
}

// In wire order the first bit sent is the highest. Mirroring twice restores the word, so the same
// function converts received data back. Sent LSB first, the 8-bit word 0x01 is 0x80 on the wire.
uint32_t UsicChannel::wireOf(uint32_t word, unsigned bits) const {
  return msbFirst() ? word & ones(bits) : reverseBits(word, bits);
}

bool UsicChannel::txStartAllowed() const {
  unsigned tden = tcsr::TDEN.get(tcsr_);
  if (tden == 0) return false;
  // TDEN 2/3 (start gated by the DX2 level) is not modelled: treated as 1.
  if (tden != 1 && !tdenGapNoted_) {
    // Keeps the gap report to one per channel, as this check runs on many start attempts.
    tdenGapNoted_ = true;
    chip_.diag().gap("USIC0_CH" + std::to_string(index_) + ": TCSR.TDEN gated by DX2 is not modelled");
  }
  return true;
}

void UsicChannel::raiseSr(unsigned sr) {
  // Node numbers above 5 raise no interrupt.
  if (sr <= 5) chip_.raiseIrq(9 + sr);  // USIC0.SR0..SR5 are IRQ 9..14
}

void UsicChannel::setFlag(uint32_t bits, Ps) {
  psr_ |= bits;
  struct Ev { Field flag, enable, node; };
  static constexpr Ev evs[] = {
      {psr::RIF, ccr::RIEN, inpr::RINP},   {psr::AIF, ccr::AIEN, inpr::AINP},  {psr::TBIF, ccr::TBIEN, inpr::TBINP},
      {psr::TSIF, ccr::TSIEN, inpr::TSINP}, {psr::RSIF, ccr::RSIEN, inpr::RINP}, {psr::DLIF, ccr::DLIEN, inpr::PINP},
  };
  // Looks only at the bits passed in, not at all of PSR, so flags still set from earlier do not
  // raise their interrupt again. Flags are recorded even when their interrupt is disabled.
  for (const Ev& e : evs)
    if (e.flag.in(bits) && e.enable.in(ccr_)) raiseSr(e.node.get(inpr_));
}

void UsicChannel::refillTbuf(Ps) {
  // Moves the oldest FIFO word only into a free TBUF, since a set tdv_ marks a word still waiting.
  // The read index wraps: with size 4, 3 is followed by 0.
  if (tdv_ || tx_.size == 0 || tx_.level == 0) return;
  tbuf_ = module_.buffer(tx_.dptr + tx_.out);
  tx_.out = (tx_.out + 1) % tx_.size;
  --tx_.level;
  tdv_ = true;
}

// May be called whenever something changed: if the channel is busy or a condition is missing it
// returns, and the word stays queued for a later call.
void UsicChannel::tryStart(Ps t) {
  unsigned m = mode();
  if (busy_ || (m != kAsc && m != kSsc)) return;
  if (m == kSsc && !isSpiMaster()) return;  // a slave shifts when the master clocks
  refillTbuf(t);
  if (!tdv_ || !txStartAllowed()) return;
  if (sctr::TRM.get(sctr_) == 0) return;  // TRM 0: shifting off
  Ps bt = bitTimePs();
  if (bt == 0) {
    chip_.diag().firmwareError("USIC0_CH" + std::to_string(index_) +
                               ": transmission started with no baud-rate clock (FDR/BRG)");
    return;
  }
  uint32_t word = buf::DATA.get(tbuf_);
  // Without TDSSM the buffer stays valid, so the same word is sent again when this one ends.
  if (tcsr::TDSSM.in(tcsr_)) tdv_ = false;  // TDSSM: single shot
  busy_ = true;
  setFlag(kTbif | kTsif, t);
  // The word has been copied already, so the FIFO can put the next one in TBUF while this one
  // shifts.
  refillTbuf(t);
  // Each end event carries the generation it was started in and does nothing if that has changed
  // by then.
  uint64_t g = gen_;
  if (m == kAsc) {
    Ps end = t + bt * uartCharBits();
    // Fixed at the start and captured by value, so writes to SCTR or TBUF during the character do
    // not alter it.
    uint32_t data = word & ones(sctr::FLE.get(sctr_) + 1);
    chip_.schedule(end, [this, g, end, data] {
      if (g != gen_) return;
      busy_ = false;
      ++wordsSent_;
      if (link_) link_->uartTx(*this, end, uint16_t(data));
      tryStart(end);
    });
  } else {
    unsigned bits = wordBits();
    Ps end = t + bt * bits;
    // The routing of clock, select and MOSI is judged once at the start, and the same frame goes
    // to the bus at both ends. MISO routing is judged at the end.
    SpiFrame f = spiMasterDrives(chip_, *this, wireOf(word, bits), bits, t, end);
    if (spiBus_) spiBus_->spiFrameStart(f);
    chip_.schedule(end, [this, g, end, bits, f] {
      if (g != gen_) return;
      uint32_t in = spiMasterHears(chip_, *this, spiBus_ ? spiBus_->spiFrameEnd(f) : spiIdle(bits), bits);
      // Must be cleared before tryStart(), which returns at once while the channel is busy.
      busy_ = false;
      ++wordsSent_;
      // Each master word is delivered as the start of a frame, so it sets AIF and not RIF.
      deliver(wireOf(in, bits), true, end);
      tryStart(end);
    });
  }
}

void UsicChannel::deliver(uint32_t word, bool sof, Ps t) {
  ++wordsReceived_;
  uint32_t status = rbufsr::WLEN.put(wordBits() - 1) | (sof ? rbufsr::SOF.mask() : 0);
  if (rx_.size) {
    // A full FIFO keeps its contents and loses the new word, whereas the two-word buffer below
    // drops its oldest word to make room.
    if (rx_.level == rx_.size) {
      setFlag(kDlif, t);  // FIFO full: the word is lost
    } else {
      module_.buffer(rx_.dptr + rx_.in) = buf::DATA.put(word) | buf::CI.put(sof ? buf::kRciSof : 0);
      rx_.in = (rx_.in + 1) % rx_.size;
      ++rx_.level;
      unsigned limit = xbctr::LIMIT.get(rbctr_);
      bool lof = xbctr::LOF.in(rbctr_);
      // Fires only when the level arrives at limit + 1, so limit 3 signals the fourth word and
      // further words stay silent until the level has dropped and risen again.
      if (lof && rx_.level == limit + 1) {
        trbsr_ |= trbsr::SRBI.mask();
        if (xbctr::SRBIEN.in(rbctr_)) raiseSr(xbctr::SRBINP.get(rbctr_));
      }
    }
  } else {
    if (rbuf_.size() == 2) {
      rbuf_.pop_front();
      setFlag(kDlif, t);
    }
    rbuf_.push_back(Rx{buf::DATA.get(word), status});
  }
  // Set after the word is stored, so a handler finds the data in place. These flags are set for a
  // lost word too.
  setFlag((sof ? kAif : kRif) | kRsif, t);
}

void UsicChannel::uartReceive(uint16_t data, bool frameError, Ps t) {
  if (mode() != kAsc) return;  // not started: the character is not received
  // Written directly to PSR, so it raises no interrupt, and the character is still delivered.
  if (frameError) psr_ |= psr::FER0.mask();
  deliver(data & ones(wordBits()), false, t);
}

uint32_t UsicChannel::spiSlaveFrameStart(unsigned bits, Ps t) {
  // A channel that is not an active slave answers with ones and leaves busy_ clear, which makes
  // spiSlaveFrameEnd() ignore the frame.
  if (mode() != kSsc || isSpiMaster() || sctr::TRM.get(sctr_) == 0) return ones(bits);
  busy_ = true;
  // tryStart() returns for a slave before it refills TBUF, so a word waiting in the FIFO is
  // fetched here.
  refillTbuf(t);
  uint32_t word;
  if (tdv_) {
    word = buf::DATA.get(tbuf_);
    if (tcsr::TDSSM.in(tcsr_)) tdv_ = false;  // TDSSM=1: sent once, then the passive level
    setFlag(kTbif | kTsif, t);
    refillTbuf(t);
  } else {
    word = sctr::PDL.in(sctr_) ? 0xFFFF : 0;  // passive data level
  }
  ++wordsSent_;
  return wireOf(word, bits);
}

void UsicChannel::spiSlaveFrameEnd(uint32_t wire, unsigned bits, Ps t) {
  // busy_ is also cleared when the channel is disabled during a frame, and the received word is
  // then dropped.
  if (mode() != kSsc || isSpiMaster() || !busy_) return;
  busy_ = false;
  deliver(wireOf(wire, bits) & ones(wordBits()), true, t);
}

uint32_t UsicChannel::spiFrameStart(const SpiFrame& f) {
  // Remembered until the frame ends, so pin changes in between do not separate the end from its
  // start.
  slaveSelected_ = spiSlaveSelected(chip_, *this, f);
  if (!slaveSelected_) return spiIdle(f.bits);
  return spiSlaveDrives(chip_, *this, spiSlaveFrameStart(f.bits, f.start), f.bits);
}

void UsicChannel::spiFrameEnd(const SpiFrame& f) {
  if (!slaveSelected_) return;
  slaveSelected_ = false;
  spiSlaveFrameEnd(spiSlaveHears(chip_, *this, f.mosi, f.bits), f.bits, f.end);
}

void UsicChannel::configFifo(Fifo& f, uint32_t oldCtr, uint32_t newCtr) {
  unsigned oldSize = xbctr::SIZE.get(oldCtr), newSize = xbctr::SIZE.get(newCtr);
  // The base is taken only while the FIFO is off; a running FIFO keeps its place in the shared
  // buffer.
  if (oldSize == 0) f.dptr = xbctr::DPTR.get(newCtr);
  if (oldSize != newSize) {
    if (newSize == xbctr::kSizeReserved) chip_.diag().firmwareError("USIC0_CH" + std::to_string(index_) + ": reserved FIFO size 7");
    // SIZE 3 gives 8 words; 0 and the reserved value give no FIFO. Any change of size also empties
    // it.
    f.size = newSize && newSize < xbctr::kSizeReserved ? 1u << newSize : 0;
    f.in = f.out = f.level = 0;
  }
}

bool UsicChannel::pure(uint32_t off) const {
  switch (off) {
    // RBUF, RBUF0, RBUF1 and OUTR take out a word when read, so repeated reads are not equal.
    case kRbuf: case kRbuf0: case kRbuf1: case kOutr: return false;
    default: return off < kTbuf || (off >= kByp && off < kIn);
  }
}

bool UsicChannel::read(uint32_t off, uint32_t& v, Ps) {
  if (off >= kTbuf && off < kTbuf + 4 * kTbufCount) { v = buf::DATA.get(tbuf_); return true; }
  if (off >= kIn && off < kIn + 4 * kInCount) { v = 0; return true; }
  switch (off) {
    case kCcfg: v = kCcfgValue; return true;
    case kKscfg: v = kscfg_ & kscfg::MODEN.mask(); return true;
    case kFdr: v = fdr_ & fdr::kWritable; return true;
    case kBrg: v = brg_; return true;
    case kInpr: v = inpr_; return true;
    case kDx0cr: case kDx0cr + 4: case kDx0cr + 8: case kDx0cr + 12: case kDx0cr + 16: case kDx0cr + 20:
      v = dxcr_[(off - kDx0cr) / 4];
      return true;
    case kSctr: v = sctr_; return true;
    // tdv_ holds the real state, and the bit in tcsr_ is masked out.
    case kTcsr: v = (tcsr_ & ~tcsr::TDV.mask()) | (tdv_ ? tcsr::TDV.mask() : 0); return true;
    case kPcr: v = pcr_; return true;
    case kCcr: v = ccr_; return true;
    case kCmtr: v = cmtr_; return true;
    case kPsr: {
      v = psr_;
      if (mode() == kAsc && !busy_) v |= psr::TXIDLE.mask() | psr::RXIDLE.mask();
      return true;
    }
    case kRbufsr: case kRbuf01sr: {
      // Describes the oldest waiting word. RDV0 means at least one word is held, RDV1 means two.
      v = rbuf_.empty() ? 0 : rbuf_.front().status;
      if (!rbuf_.empty()) v |= rbufsr::RDV0.mask() | (rbuf_.size() > 1 ? rbufsr::RDV1.mask() : 0);
      return true;
    }
    case kRbuf: case kRbuf0: case kRbuf1:
      // With nothing waiting, the last word taken out is repeated; lastOut_ is shared with OUTR.
      if (rbuf_.empty()) {
        v = buf::DATA.get(lastOut_);
      } else {
        v = rbuf_.front().data;
        lastOut_ = v;
        rbuf_.pop_front();
      }
      return true;
    // Shows the next word without removing it, as OUTDR does for the FIFO.
    case kRbufd: v = rbuf_.empty() ? buf::DATA.get(lastOut_) : rbuf_.front().data; return true;
    case kFmr: v = 0; return true;
    case kByp: v = byp_; return true;
    case kBypcr: v = bypcr_; return true;
    case kTbctr: v = tbctr_ & ~xbctr::DPTR.mask(); return true;
    case kRbctr: v = rbctr_ & ~xbctr::DPTR.mask(); return true;
    case kTrbptr:
      // Positions are absolute in the shared buffer: base 16 and index 3 read as 19. Without a
      // FIFO they read 0.
      v = trbptr::TDIPTR.put(tx_.size ? tx_.dptr + tx_.in : 0) | trbptr::TDOPTR.put(tx_.size ? tx_.dptr + tx_.out : 0) |
          trbptr::RDIPTR.put(rx_.size ? rx_.dptr + rx_.in : 0) | trbptr::RDOPTR.put(rx_.size ? rx_.dptr + rx_.out : 0);
      return true;
    case kTrbsr: {
      v = trbsr_ & trbsr::kSticky;
      if (rx_.level == 0) v |= trbsr::REMPTY.mask();
      // The size test keeps a channel without a FIFO from reporting full, since level and size
      // would both be 0. Such a channel reports empty.
      if (rx_.size && rx_.level == rx_.size) v |= trbsr::RFULL.mask();
      if (tx_.level == 0) v |= trbsr::TEMPTY.mask();
      if (tx_.size && tx_.level == tx_.size) v |= trbsr::TFULL.mask();
      v |= trbsr::RBFLVL.put(rx_.level) | trbsr::TBFLVL.put(tx_.level);
      return true;
    }
    case kTrbscr: v = 0; return true;
    case kOutr:
      if (rx_.level == 0) {
        trbsr_ |= trbsr::RBERI.mask();  // read from an empty FIFO
        v = lastOut_;
      } else {
        v = module_.buffer(rx_.dptr + rx_.out);
        rx_.out = (rx_.out + 1) % rx_.size;
        --rx_.level;
        lastOut_ = v;
      }
      return true;
    case kOutdr: v = rx_.level ? module_.buffer(rx_.dptr + rx_.out) : lastOut_; return true;
    default: return false;
  }
}

bool UsicChannel::write(uint32_t off, uint32_t v, uint32_t mask, Ps t) {
  if (off >= kTbuf && off < kTbuf + 4 * kTbufCount) {
    // The position within the TBUF window is stored as control information, so a write at kTbuf +
    // 12 records 3. A word still waiting is overwritten.
    tbuf_ = buf::DATA.put(merge(tbuf_, v, mask)) | buf::CI.put((off - kTbuf) / 4);
    tdv_ = true;
    tryStart(t);
    return true;
  }
  if (off >= kIn && off < kIn + 4 * kInCount) {
    if (tx_.size == 0) {
      chip_.diag().firmwareError("USIC0_CH" + std::to_string(index_) + ": IN written with no transmit FIFO");
    } else if (tx_.level == tx_.size) {
      trbsr_ |= trbsr::TBERI.mask();  // the word is lost
    } else {
      // Each IN write forms a new word, so bits outside the mask become 0 instead of being merged.
      module_.buffer(tx_.dptr + tx_.in) = buf::DATA.put(v & mask) | buf::CI.put((off - kIn) / 4);
      tx_.in = (tx_.in + 1) % tx_.size;
      ++tx_.level;
      tryStart(t);
    }
    return true;
  }
  switch (off) {
    case kKscfg: {
      uint32_t w = merge(kscfg_, v, mask);
      // MODEN changes only if BPMODEN is set in the same write. BPMODEN itself is not stored, so
      // an earlier write cannot unlock a later one.
      if (kscfg::BPMODEN.in(w)) kscfg_ = (kscfg_ & ~kscfg::MODEN.mask()) | (w & kscfg::MODEN.mask());
      return true;
    }
    case kFdr: fdr_ = merge(fdr_, v, mask) & fdr::kWritable; return true;
    case kBrg: brg_ = merge(brg_, v, mask); return true;
    case kInpr: inpr_ = merge(inpr_, v, mask); return true;
    case kDx0cr: case kDx0cr + 4: case kDx0cr + 8: case kDx0cr + 12: case kDx0cr + 16: case kDx0cr + 20: {
      uint32_t& d = dxcr_[(off - kDx0cr) / 4];
      d = merge(d, v, mask) & dxcr::kWritable;
      return true;
    }
    // Enabling the shift direction may release a word that is already waiting, hence the start
    // attempt; TCSR does the same for TDEN.
    case kSctr: sctr_ = merge(sctr_, v, mask); tryStart(t); return true;
    case kTcsr: tcsr_ = merge(tcsr_, v, mask) & tcsr::kWritable; tryStart(t); return true;
    case kPcr: pcr_ = merge(pcr_, v, mask); return true;
    case kCcr: {
      unsigned before = mode();
      ccr_ = merge(ccr_, v, mask);
      // Only a real change of mode acts here. After a disable busy_ must be cleared by hand,
      // because the cancelled end event no longer does it. Queued words stay and may go out once a
      // mode is selected again.
      if (mode() != before) {
        if (mode() == kDisabled) {
          ++gen_;  // a shift in progress is abandoned
          busy_ = false;
        }
        if (mode() != kDisabled && mode() != kSsc && mode() != kAsc)
          chip_.diag().gap("USIC0_CH" + std::to_string(index_) + ": IIC/IIS modes are not modelled");
        tryStart(t);
      }
      return true;
    }
    case kCmtr: cmtr_ = merge(cmtr_, v, mask); return true;
    case kPsr: psr_ = merge(psr_, v, mask); return true;
    // PSR and PSCR writes bypass setFlag(), so they raise no interrupt.
    case kPscr: psr_ &= ~(v & mask); return true;
    case kFmr: {
      uint32_t w = v & mask;
      unsigned mtdv = fmr::MTDV.get(w);
      // Marks the present TBUF content as valid, which can send it again without a new write.
      if (mtdv == fmr::kMtdvSet) { tdv_ = true; tryStart(t); }
      if (mtdv == fmr::kMtdvClear) tdv_ = false;
      // Either bit discards both buffered words.
      if (fmr::CRDV0.in(w) || fmr::CRDV1.in(w)) rbuf_.clear();
      for (unsigned sr = 0; sr < fmr::SIO.width; ++sr)
        if ((fmr::SIO.get(w) >> sr) & 1) raiseSr(sr);
      return true;
    }
    case kByp: byp_ = merge(byp_, v, mask); return true;
    case kBypcr: bypcr_ = merge(bypcr_, v, mask); return true;
    case kTbctr: {
      uint32_t w = merge(tbctr_, v, mask);
      // Needs the old control value to see whether the FIFO was off or changes size, so tbctr_ is
      // updated afterwards. The base lives in the Fifo.
      configFifo(tx_, tbctr_, w);
      tbctr_ = w & ~xbctr::DPTR.mask();
      return true;
    }
    case kRbctr: {
      uint32_t w = merge(rbctr_, v, mask);
      configFifo(rx_, rbctr_, w);
      rbctr_ = w & ~xbctr::DPTR.mask();
      return true;
    }
    case kTrbscr: {
      uint32_t w = v & mask;
      trbsr_ &= ~(w & trbsr::kSticky);  // the clear bits sit where the flags do
      // A flush resets only the indexes and level; base, size and the buffer contents stay.
      if (trbscr::FLUSHRB.in(w)) rx_.in = rx_.out = rx_.level = 0;
      if (trbscr::FLUSHTB.in(w)) tx_.in = tx_.out = tx_.level = 0;
      return true;
    }
    case kCcfg: case kTrbptr: case kTrbsr: case kOutr: case kOutdr: case kRbuf: case kRbufsr: case kRbufd:
    case kRbuf0: case kRbuf1: case kRbuf01sr:
      chip_.diag().firmwareError("USIC0_CH" + std::to_string(index_) + ": write to a read-only register");
      return true;
    default: return false;
  }
}

// ---------------------------------------------------------------- module

UsicModule::UsicModule(Chip& chip)
    : RegDevice(chip, kBase, "USIC0"), ch_{UsicChannel(chip, *this, 0), UsicChannel(chip, *this, 1)} {}

void UsicModule::reset() {
  buffer_.fill(0);
  ch_[0].reset();
  ch_[1].reset();
}

bool UsicModule::readReg(uint32_t off, uint32_t& v, Ps t) {
  // Checked before the division, whose result selects the channel in ch_. The remainder is the
  // offset within that channel.
  if (off >= kSize) return false;
  return ch_[off / kChannelStride].read(off % kChannelStride, v, t);
}

bool UsicModule::writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) {
  if (off >= kSize) return false;
  return ch_[off / kChannelStride].write(off % kChannelStride, v, mask, t);
}

bool UsicModule::pure(uint32_t off) const {
  return off < kSize && ch_[off / kChannelStride].pure(off % kChannelStride);
}

std::string UsicModule::regName(uint32_t off) const {
  if (off >= kSize) return {};
  std::string reg = lookupRegName(kRegNames, off % kChannelStride);
  // The channel prefix contains a dot, so registerName() adds no device name. An empty name is
  // passed on and leads to its offset form.
  return reg.empty() ? reg : "USIC0_CH" + std::to_string(off / kChannelStride) + "." + reg;
}

}  // namespace twin::xmc1300
