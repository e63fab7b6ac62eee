// Clock layer: the monotonic counter and the wall clock that the time module and the timed waits
// stand on.
//
// The counter is CLOCK_MONOTONIC read in nanoseconds, so its ratio to nanoseconds is 1 and it runs
// at 10^9 ticks per second. The wall clock is CLOCK_REALTIME. Both are read through the vDSO, so
// neither read enters the kernel.
#pragma once

#include <time.h>

#include <cstdint>

namespace System_Platform {

// The monotonic counter in ticks (here nanoseconds since an unspecified origin).
uint64_t ClockReadCounter();

// The counter's ratio to nanoseconds as numerator over denominator.
void ClockGetTimebase(uint32_t* numerator, uint32_t* denominator);

// The wall clock in nanoseconds since 1970-01-01 00:00:00 UTC.
int64_t ClockReadWallNs();

// The CLOCK_MONOTONIC instant the given number of milliseconds from now, as the absolute deadline
// that the timed waits of the event and semaphore layers take.
timespec ClockDeadlineAfterMs(uint32_t milliseconds);

} // namespace System_Platform
