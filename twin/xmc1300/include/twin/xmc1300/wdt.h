// The XMC1000 watchdog timer (WDT, 0x40020000) as we know it from the reference
// manual: a 32-bit up-counter TIM on the standby clock (32.768 kHz), a window
// [WLB, WUB] in which a service (SRV = 0xABADCAFE) restarts it from 0, a reset of
// the chip when TIM passes WUB or a service comes outside the window (or with
// another value). With CTR.PRE the first overflow only raises the alarm
// (WDTSTS.ALMS, cleared by WDTCLR.ALMC) and restarts the count; the next one,
// alarm still set, resets. CTR.DSP (suspend while the debugger halts) needs
// nothing here: a held bench does not advance time. CTR.SPW (service pulse
// width) has no pin in the twin and is kept as storage. The SCU's alarm
// interrupt is not modelled.
//
// Time: TIM is worked out from the time of the read; the only event is the
// overflow, scheduled on the chip's Scheduler and invalidated by a generation
// count at every service, configuration change or reset. TIM changes at every
// tick without an event, so its read is not pure (fast-forward must not jump a
// loop that polls it); every other read changes only at events and is pure.
#pragma once

#include <cstdint>
#include <string>

#include "twin/xmc1300/peripherals.h"

namespace twin::xmc1300 {

namespace wdt {
// Register offsets.
constexpr uint32_t kId = 0x00, kCtr = 0x04, kSrv = 0x08, kTim = 0x0C, kWlb = 0x10, kWub = 0x14, kWdtsts = 0x18,
                   kWdtclr = 0x1C;
// CTR fields.
constexpr uint32_t kCtrEnb = 1u << 0, kCtrPre = 1u << 1, kCtrDsp = 1u << 4, kCtrSpwPos = 8,
                   kCtrSpwMsk = 0xFFu << kCtrSpwPos;
constexpr uint32_t kCtrWritable = kCtrEnb | kCtrPre | kCtrDsp | kCtrSpwMsk;
// WDTSTS / WDTCLR fields.
constexpr uint32_t kStsAlms = 1u << 0, kClrAlmc = 1u << 0;
// Service key, reset values.
constexpr uint32_t kServiceKey = 0xABADCAFEu;
constexpr uint32_t kIdValue = 0x00ADC000u;  // module identification (unconfirmed value; read-only)
constexpr uint32_t kWubReset = 0xFFFFFFFFu;
constexpr RegName kRegNames[] = {
    {kId, "ID"},   {kCtr, "CTR"}, {kSrv, "SRV"},       {kTim, "TIM"},
    {kWlb, "WLB"}, {kWub, "WUB"}, {kWdtsts, "WDTSTS"}, {kWdtclr, "WDTCLR"},
};
}  // namespace wdt

class Wdt : public RegDevice {
 public:
  static constexpr uint32_t kBase = 0x40020000;
  // clockHz: the standby clock; gate: its CGATSTAT0 bit or -1 (both ChipParams).
  Wdt(Chip& chip, double clockHz, int gate);
  void reset() override;
  bool running() const { return (ctr_ & wdt::kCtrEnb) != 0; }
  uint32_t tim(Ps t) const;
  // When the running watchdog resets the chip next (kNever when it does not).
  Ps resetAt() const { return resetAt_; }
  uint32_t wub() const { return wub_; }
  uint32_t wlb() const { return wlb_; }

 protected:
  bool readReg(uint32_t off, uint32_t& v, Ps t) override;
  bool writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) override;
  bool pure(uint32_t off) const override { return off != wdt::kTim; }
  int gateBit() const override { return gate_; }
  std::string regName(uint32_t off) const override { return lookupRegName(wdt::kRegNames, off); }

 private:
  Ps tickTime(uint64_t ticks) const;  // duration of that many ticks
  void restart(uint32_t fromTim, Ps t);  // count from fromTim at t, schedule the overflow
  void overflow(Ps t);
  // A reset of the chip right after the current instruction (never inside one).
  void bite(const std::string& why, Ps t);

  double clockHz_;
  int gate_;
  uint32_t ctr_ = 0, wlb_ = 0, wub_ = wdt::kWubReset, sts_ = 0;
  uint32_t timAtStart_ = 0;  // TIM at startPs_ (counting) or frozen value (stopped)
  Ps startPs_ = 0, resetAt_ = kNever;
  uint64_t gen_ = 0, resetGen_ = 0;
};

}  // namespace twin::xmc1300
