// One chip's event queue on the bench's virtual clock (picoseconds).
//
// Peripheral activity (UART characters, SPI frames, ADC conversions, flash
// busy times) happens only through events here; nothing advances time on its
// own. Events at equal times run in the order they were scheduled.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace twin::xmc1300 {

using Ps = uint64_t;  // virtual time in picoseconds
constexpr Ps kNever = std::numeric_limits<Ps>::max();
constexpr Ps kPsPerUs = 1000000;
constexpr Ps kPsPerMs = 1000000000;

class Scheduler {
 public:
  void at(Ps t, std::function<void()> fn) {
    heap_.push_back(Event{t, seq_++, std::move(fn)});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<Event>());
  }
  Ps next() const { return heap_.empty() ? kNever : heap_.front().t; }
  // Runs every event due at or before t (including ones those events add).
  // Each event is moved out before it runs: a copy of its callable would cost
  // an allocation per event (SPI frames schedule several), and the event may
  // schedule others.
  void runDue(Ps t) {
    while (!heap_.empty() && heap_.front().t <= t) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<Event>());
      std::function<void()> fn = std::move(heap_.back().fn);
      heap_.pop_back();
      fn();
    }
  }
  void clear() { heap_.clear(); }
  bool empty() const { return heap_.empty(); }

 private:
  struct Event {
    Ps t;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return t != o.t ? t > o.t : seq > o.seq; }
  };
  std::vector<Event> heap_;  // a min-heap on (t, seq)
  uint64_t seq_ = 0;
};

}  // namespace twin::xmc1300
