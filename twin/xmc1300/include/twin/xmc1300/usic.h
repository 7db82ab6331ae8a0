// USIC0 channels 0 and 1 in UART (ASC) and SPI (SSC) mode, with the module's
// 64-entry FIFO buffer shared by both channels.
//
// Modelled: KSCFG, CCFG, FDR (normal and fractional divider), BRG (PDIV,
// PCTQ, DCTQ, PPPEN), INPR, DX0CR..DX5CR (DSEL, DPOL read by the bench's
// wiring), SCTR (SDIR, PDL, TRM, FLE, WLE), TCSR (TDEN, TDSSM, TDV), PCR
// (ASC: STPB; SSC: MSLSEN, SELINV, SELO), CCR (MODE, PM, event enables),
// PSR/PSCR, RBUFSR, RBUF, RBUFD, RBUF0/1, RBUF01SR, FMR, TBUF[32], TBCTR,
// RBCTR, TRBPTR, TRBSR, TRBSCR, OUTR, OUTDR, IN[32].
// The wire is modelled per character (UART) and per frame (SPI), not per bit:
// the shift register takes a word at the start and delivers it at the end.
// SPI master: a channel in SSC mode with PCR.MSLSEN set; a frame lasts
// (FLE+1) shift-clock periods; leading/trailing/next-frame delays are not
// modelled (they are one f_PDIV period each at reset values). A word is the
// first of its frame (SOF) -> alternative receive (AIF), else standard (RIF).
// Not modelled: IIC/IIS, parity generation/check, hardware port control,
// bypass, time-stamps, baud-rate-generator events, the ASC's sample majority.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "twin/xmc1300/peripherals.h"
#include "twin/xmc1300/usic_regs.h"
#include "twin/xmc1300/spi.h"

namespace twin::xmc1300 {

class UsicChannel;

// Where a UART channel's TX line goes; the bench implements it. (SPI goes
// through the channel's typed ends, spi.h.)
class UsicLink {
 public:
  virtual ~UsicLink() = default;
  // UART: a character has left the shift register at time end.
  virtual void uartTx(UsicChannel& ch, Ps end, uint16_t data) { (void)ch, (void)end, (void)data; }
};

class UsicModule;

// Both SPI ends: a master (SSC with PCR.MSLSEN) starts frames on its bus, a
// slave answers them; each resolves its pins through pins.h.
class UsicChannel final : public SpiSlaveEnd, public SpiMasterEnd {
 public:
  static constexpr uint32_t kCcfg = usic::CCFG, kKscfg = usic::KSCFG, kFdr = usic::FDR, kBrg = usic::BRG,
                            kInpr = usic::INPR, kDx0cr = usic::DX0CR, kSctr = usic::SCTR, kTcsr = usic::TCSR,
                            kPcr = usic::PCR, kCcr = usic::CCR, kCmtr = usic::CMTR, kPsr = usic::PSR,
                            kPscr = usic::PSCR, kRbufsr = usic::RBUFSR, kRbuf = usic::RBUF, kRbufd = usic::RBUFD,
                            kRbuf0 = usic::RBUF0, kRbuf1 = usic::RBUF1, kRbuf01sr = usic::RBUF01SR,
                            kFmr = usic::FMR, kTbuf = usic::TBUF, kByp = usic::BYP, kBypcr = usic::BYPCR,
                            kTbctr = usic::TBCTR, kRbctr = usic::RBCTR, kTrbptr = usic::TRBPTR,
                            kTrbsr = usic::TRBSR, kTrbscr = usic::TRBSCR, kOutr = usic::OUTR, kOutdr = usic::OUTDR,
                            kIn = usic::IN;
  // PSR bits
  static constexpr uint32_t kRsif = usic::psr::RSIF.mask(), kDlif = usic::psr::DLIF.mask(),
                            kTsif = usic::psr::TSIF.mask(), kTbif = usic::psr::TBIF.mask(),
                            kRif = usic::psr::RIF.mask(), kAif = usic::psr::AIF.mask();
  enum Mode { kDisabled = usic::ccr::kModeDisabled, kSsc = usic::ccr::kModeSsc, kAsc = usic::ccr::kModeAsc };

  UsicChannel(Chip& chip, UsicModule& module, unsigned index);
  void reset();
  bool read(uint32_t off, uint32_t& v, Ps t);
  bool write(uint32_t off, uint32_t v, uint32_t mask, Ps t);
  bool pure(uint32_t off) const;

  unsigned index() const { return index_; }
  Chip& chip() { return chip_; }
  void setLink(UsicLink* link) { link_ = link; }
  unsigned mode() const { return usic::ccr::MODE.get(ccr_); }
  bool isSpiMaster() const { return mode() == kSsc && usic::pcr_ssc::MSLSEN.in(pcr_); }
  unsigned dxSelect(unsigned n) const { return usic::dxcr::DSEL.get(dxcr_[n]); }
  bool dxInverted(unsigned n) const { return usic::dxcr::DPOL.in(dxcr_[n]); }
  bool msbFirst() const { return usic::sctr::SDIR.in(sctr_); }
  unsigned wordBits() const { return usic::sctr::WLE.get(sctr_) + 1; }
  unsigned frameBits() const { return usic::sctr::FLE.get(sctr_) + 1; }
  bool selectInverted() const { return usic::pcr_ssc::SELINV.in(pcr_); }
  uint32_t selectOutputs() const { return usic::pcr_ssc::SELO.get(pcr_); }
  uint32_t psr() const { return psr_; }
  // Time of one bit (UART) or one shift-clock period (SPI master), 0 if the
  // divider gives no clock.
  Ps bitTimePs() const;
  // Bits of one UART character: start + data + parity + stop.
  unsigned uartCharBits() const;

  // Peer side of the wire.
  void uartReceive(uint16_t data, bool frameError, Ps t);
  // SPI slave end: the frame as the pins of this chip see it (select, data
  // input and MISO pin resolved here).
  Chip* spiClock() override { return &chip_; }
  uint32_t spiFrameStart(const SpiFrame& f) override;
  void spiFrameEnd(const SpiFrame& f) override;
  // SPI slave: the master asserted select and starts shifting; returns the
  // wire bits the slave shifts out (what its TBUF holds, or the passive level).
  uint32_t spiSlaveFrameStart(unsigned bits, Ps t);
  // SPI slave: the frame ended; wire holds the master's bits.
  void spiSlaveFrameEnd(uint32_t wire, unsigned bits, Ps t);

  uint64_t wordsSent() const { return wordsSent_; }
  uint64_t wordsReceived() const { return wordsReceived_; }

 private:
  struct Fifo {
    unsigned dptr = 0, size = 0;  // size in entries, 0 = no FIFO
    unsigned in = 0, out = 0, level = 0;
  };
  void tryStart(Ps t);
  void shiftDone(uint64_t gen, Ps t);
  void masterFrameEnd(uint64_t gen, uint32_t wireOut, unsigned bits, Ps t);
  void deliver(uint32_t word, bool sof, Ps t);
  void setFlag(uint32_t bits, Ps t);
  void raiseSr(unsigned sr);
  bool txStartAllowed() const;
  uint32_t wireOf(uint32_t word, unsigned bits) const;
  void refillTbuf(Ps t);
  void updateFifoFlags();
  void configFifo(Fifo& f, uint32_t oldCtr, uint32_t newCtr);

  Chip& chip_;
  UsicModule& module_;
  unsigned index_;
  UsicLink* link_ = nullptr;
  uint32_t kscfg_, fdr_, brg_, inpr_, dxcr_[6], sctr_, tcsr_, pcr_, ccr_, cmtr_, psr_, fmr_, bypcr_, byp_;
  uint32_t tbctr_, rbctr_, trbsr_;
  uint32_t tbuf_ = 0;  // data | TCI << 16
  bool tdv_ = false;
  bool busy_ = false;  // shift register in use
  uint64_t gen_ = 0;   // invalidates events of a shift when the channel is reset
  bool inFrame_ = false;  // SSC master: a multi-word frame is open
  bool slaveSelected_ = false;  // SSC slave: told of a frame's start it took part in
  unsigned frameBitsDone_ = 0;
  struct Rx { uint32_t data; uint32_t status; };
  std::deque<Rx> rbuf_;  // RBUF0/RBUF1, oldest first (at most 2)
  unsigned rbufNext_ = 0;  // which of RBUF0/1 takes the next word
  uint32_t rbufRegs_[2] = {0, 0}, rbufStat_[2] = {0, 0};
  Fifo tx_, rx_;
  uint32_t lastOut_ = 0;
  uint64_t wordsSent_ = 0, wordsReceived_ = 0;
  mutable bool tdenGapNoted_ = false;
};

// USIC0: both channels and the shared FIFO buffer, mapped at 0x48000000.
class UsicModule : public RegDevice {
 public:
  static constexpr uint32_t kBase = 0x48000000, kSize = 2 * usic::kChannelStride;
  explicit UsicModule(Chip& chip);
  void reset() override;
  UsicChannel& channel(unsigned n) { return ch_[n]; }
  uint32_t& buffer(unsigned entry) { return buffer_[entry & 63]; }

 protected:
  bool readReg(uint32_t off, uint32_t& v, Ps t) override;
  bool writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) override;
  bool pure(uint32_t off) const override;
  std::string regName(uint32_t off) const override;  // "USIC0_CH1.TBUF00"
  int gateBit() const override { return Scu::kGateUsic0; }

 private:
  std::array<uint32_t, 64> buffer_{};
  std::array<UsicChannel, 2> ch_;
};

}  // namespace twin::xmc1300
