#include "timing.h"

#include <chrono>

namespace {
// Frequency of the counter, queried on first conversion.
int64_t g_frequency = 0;
int g_first_use = 1;
}  // namespace

int64_t timer_frequency() {
  using period = std::chrono::steady_clock::period;
  return (int64_t)(period::den / period::num);
}

void read_timer(TimerTicks* ticks) {
  *ticks = (TimerTicks)std::chrono::steady_clock::now().time_since_epoch().count();
}

TimerTicks timer_elapsed(const TimerTicks& start, const TimerTicks& end) { return end - start; }

int64_t timer_ticks_to_ms_at(TimerTicks ticks, int64_t frequency) {
  // Multiply before dividing; C++ division truncates toward zero. Split to keep
  // the product in range for long durations at high frequencies.
  int64_t whole = ticks / frequency;
  int64_t rest = ticks % frequency;
  return whole * 1000 + rest * 1000 / frequency;
}

int64_t timer_ticks_to_ms(TimerTicks ticks) {
  if (g_first_use) {
    g_frequency = timer_frequency();
    g_first_use = 0;
  }
  return timer_ticks_to_ms_at(ticks, g_frequency);
}
