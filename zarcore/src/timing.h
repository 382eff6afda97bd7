// Wall-clock measurement in counter ticks.
#pragma once

#include "zartypes.h"

void read_timer(TimerTicks* ticks);
TimerTicks timer_elapsed(const TimerTicks& start, const TimerTicks& end);
int64_t timer_ticks_to_ms(TimerTicks ticks);

// The counter's frequency in ticks per second.
int64_t timer_frequency();
// Converts with a given frequency (what timer_ticks_to_ms does with the counter's own).
int64_t timer_ticks_to_ms_at(TimerTicks ticks, int64_t frequency);
