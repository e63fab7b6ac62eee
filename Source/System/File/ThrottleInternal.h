// Internal to the throttle layer: its process-wide state and the accounting of one read, visible
// to the tests so that they can run the accounting on a clock and a sleep of their own.
#pragma once

#include <atomic>
#include <cstdint>

#include "System/Time/Time.h"

namespace System_File {

struct ThrottleState
{
    std::atomic<int64_t> rate{56888}; // bytes per second
    std::atomic<int32_t> delay{0};    // milliseconds slept after every read
    std::atomic<int64_t> debt{0};     // nanoseconds of reading ahead of the rate
    // The clock and the sleep the layer uses; Kestrave::Time::Now and Kestrave::Thread::Sleep.
    std::atomic<Kestrave::Time::Timestamp (*)()> now;
    std::atomic<void (*)(uint32_t milliseconds)> sleep;
};

ThrottleState& Throttle();

// Accounts `count` bytes read in `elapsed` nanoseconds against the rate and sleeps off a debt of
// more than 10 ms. Returns the milliseconds slept for the debt (the fixed delay not included).
int64_t ThrottleAccount(int64_t count, int64_t elapsed);

} // namespace System_File
