// Clock layer on CLOCK_MONOTONIC and CLOCK_REALTIME; see PlatformClock.h.
#include "Platform/Clock/PlatformClock.h"

namespace System_Platform {

uint64_t ClockReadCounter()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Widening the seconds before the multiplication keeps the product in 64 bits even where
    // time_t is narrower.
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void ClockGetTimebase(uint32_t* numerator, uint32_t* denominator)
{
    *numerator = 1;
    *denominator = 1;
}

int64_t ClockReadWallNs()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

timespec ClockDeadlineAfterMs(uint32_t milliseconds)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 1500 ms from a tv_nsec of 700000000
    // gives 1200000000, which becomes one more second and 200000000.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

} // namespace System_Platform
