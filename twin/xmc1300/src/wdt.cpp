/*
 * Models a windowed watchdog whose count is computed on demand from a start value and start time,
 * not ticked. restart() rebases that pair and queues one event for the overflow; superseded events
 * stay queued and drop out because their generation number no longer matches. An overflow, a wrong
 * service key or a service outside the window leads to bite(), which schedules the chip reset.
 */
#include "twin/xmc1300/wdt.h"

#include <cmath>

#include "twin/xmc1300/chip.h"

namespace twin::xmc1300 {

Wdt::Wdt(Chip& chip, double clockHz, int gate) : RegDevice(chip, kBase, "WDT"), clockHz_(clockHz), gate_(gate) {
  reset();
}

void Wdt::reset() {
  ctr_ = 0;
  wlb_ = 0;
  wub_ = wdt::kWubReset;
  sts_ = 0;
  timAtStart_ = 0;
  startPs_ = 0;
  resetAt_ = kNever;
  ++gen_;  // an overflow already queued is void
  ++resetGen_;
}

Ps Wdt::tickTime(uint64_t ticks) const { return Ps(std::ceil(double(ticks) * 1e12 / clockHz_)); }

uint32_t Wdt::tim(Ps t) const {
  if (!running() || t <= startPs_) return timAtStart_;
  uint64_t n = uint64_t(double(t - startPs_) * clockHz_ / 1e12);
  // The tick instant is rounded up in tickTime: never report a tick before its event.
  while (n > 0 && tickTime(n) > t - startPs_) --n;
  uint64_t v = uint64_t(timAtStart_) + n;
  // Saturates at the 32-bit maximum, with no wrap to 0.
  return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
}

void Wdt::restart(uint32_t fromTim, Ps t) {
  ++gen_;
  timAtStart_ = fromTim;
  startPs_ = t;
  resetAt_ = kNever;
  // With TIM already above WUB no overflow is queued, so the count runs on and the next service
  // falls outside the window.
  if (!running() || wub_ == 0xFFFFFFFFu || fromTim > wub_) return;
  // Overflow when TIM would pass WUB, i.e. reach WUB + 1.
  Ps at = t + tickTime(uint64_t(wub_) + 1 - fromTim);
  resetAt_ = at;
  uint64_t g = gen_;
  chip_.schedule(at, [this, g, at] {
    if (g == gen_) overflow(at);
  });
}

void Wdt::overflow(Ps t) {
  if ((ctr_ & wdt::kCtrPre) && !(sts_ & wdt::kStsAlms)) {
    sts_ |= wdt::kStsAlms;  // pre-warning: the next overflow resets
    restart(0, t);
    return;
  }
  bite("counter passed WUB", t);
}

void Wdt::bite(const std::string& why, Ps t) {
  // Guarded by resetGen_, which restart() leaves alone, so a later service or window change cannot
  // cancel a pending reset.
  uint64_t g = resetGen_;
  chip_.schedule(t, [this, g, why] {
    if (g != resetGen_) return;
    chip_.diag().note(chip_.name() + ": watchdog reset (" + why + ")");
    chip_.watchdogReset();
  });
}

bool Wdt::readReg(uint32_t off, uint32_t& v, Ps t) {
  switch (off) {
    case wdt::kId: v = wdt::kIdValue; return true;
    case wdt::kCtr: v = ctr_; return true;
    case wdt::kSrv: v = 0; return true;
    case wdt::kTim: v = tim(t); return true;
    case wdt::kWlb: v = wlb_; return true;
    case wdt::kWub: v = wub_; return true;
    case wdt::kWdtsts: v = sts_; return true;
    case wdt::kWdtclr: v = 0; return true;
    default: return false;
  }
}

bool Wdt::writeReg(uint32_t off, uint32_t v, uint32_t mask, Ps t) {
  // Sampled before any register changes, because the count depends on the running state.
  const uint32_t now = tim(t);
  switch (off) {
    case wdt::kCtr: {
      const bool was = running();
      ctr_ = merge(ctr_, v, mask) & wdt::kCtrWritable;
      // Enabling starts the count where TIM stands; disabling freezes it.
      restart(was || running() ? now : timAtStart_, t);
      return true;
    }
    case wdt::kSrv: {
      const uint32_t w = merge(0, v, mask);
      if (w != wdt::kServiceKey) {
        if (running()) bite("service with a wrong key " + hex32(w), t);
        return true;
      }
      if (!running()) return true;
      // Both bounds are inclusive: for a window of 100 to 200, TIM 99 and 201 bite.
      if (now < wlb_ || now > wub_) {
        bite("service outside the window: TIM " + std::to_string(now) + ", window [" + std::to_string(wlb_) + ", " +
                 std::to_string(wub_) + "]",
             t);
        return true;
      }
      restart(0, t);
      return true;
    }
    case wdt::kWlb: wlb_ = merge(wlb_, v, mask); restart(now, t); return true;
    case wdt::kWub: wub_ = merge(wub_, v, mask); restart(now, t); return true;
    case wdt::kWdtclr:
      // Clearing the alarm re-arms the pre-warning, so the next overflow warns again; a service
      // leaves the flag set.
      if (merge(0, v, mask) & wdt::kClrAlmc) sts_ &= ~wdt::kStsAlms;
      return true;
    case wdt::kId:
    case wdt::kTim:
    case wdt::kWdtsts:
      chip_.diag().firmwareError("WDT: write to read-only register " + hex32(kBase + off));
      return true;
    default: return false;
  }
}

}  // namespace twin::xmc1300
