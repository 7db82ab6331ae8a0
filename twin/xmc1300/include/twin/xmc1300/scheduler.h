// One chip's event queue on the bench's virtual clock (picoseconds).
//
// Peripheral activity (UART characters, SPI frames, ADC conversions, flash
// busy times) happens only through events here; nothing advances time on its
// own. Events at equal times run in the order they were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <vector>

namespace twin::xmc1300 {

using Ps = uint64_t;  // virtual time in picoseconds
constexpr Ps kNever = std::numeric_limits<Ps>::max();
constexpr Ps kPsPerUs = 1000000;
constexpr Ps kPsPerMs = 1000000000;

class Scheduler {
 public:
  void at(Ps t, std::function<void()> fn) {
    queue_.push(Event{t, seq_++, std::move(fn)});
  }
  Ps next() const { return queue_.empty() ? kNever : queue_.top().t; }
  // Runs every event due at or before t (including ones those events add).
  void runDue(Ps t) {
    while (!queue_.empty() && queue_.top().t <= t) {
      Event e = queue_.top();
      queue_.pop();
      e.fn();
    }
  }
  void clear() { queue_ = decltype(queue_)(); }
  bool empty() const { return queue_.empty(); }

 private:
  struct Event {
    Ps t;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Event& o) const { return t != o.t ? t > o.t : seq > o.seq; }
  };
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> queue_;
  uint64_t seq_ = 0;
};

}  // namespace twin::xmc1300
