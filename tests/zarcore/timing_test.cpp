/*
 * Checks the tick-to-millisecond conversion with fixed frequencies, then on two live timer
 * readings.
 */
#include "timing.h"

#include <gtest/gtest.h>

TEST(Timing, Conversions) {
  struct Case {
    TimerTicks ticks;
    int64_t freq;
    int64_t ms;
  };
  // The last case would overflow 64 bits if the ticks were multiplied by 1000 before dividing by
  // the frequency.
  const Case cases[] = {
      {25000000, 10000000, 2500},
      {9999, 10000000, 0},          // below a millisecond
      {-25000001, 10000000, -2500},  // negative, truncated toward zero
      {-9999, 10000000, 0},
      {INT64_MAX / 2, 1000000000, INT64_MAX / 2 / 1000000},
  };
  for (const Case& c : cases) EXPECT_EQ(timer_ticks_to_ms_at(c.ticks, c.freq), c.ms) << c.ticks;
}

TEST(Timing, BackToBackReadingsConvertToZero) {
  TimerTicks a, b;
  read_timer(&a);
  read_timer(&b);
  TimerTicks d = timer_elapsed(a, b);
  EXPECT_GE(d, 0);
  // Zero holds only while the readings are under a millisecond apart.
  EXPECT_EQ(timer_ticks_to_ms(d), 0);
  EXPECT_GT(timer_frequency(), 0);
}
