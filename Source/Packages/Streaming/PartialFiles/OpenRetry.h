// The retry schedule of partial-file opens and the locality flush interval, with their test
// settings (StorageTesting.h).
#pragma once

#include <cstdint>

namespace Kestrave::Storage::System_Storage {

constexpr int32_t kOpenAttempts = 11;

// Sleeps the delay that follows failed attempt `attempt` (0-based): 100 ms growing to 15 s, then
// 1 ms after the last.
void SleepAfterFailedAttempt(int32_t attempt);
// Milliseconds between periodic locality flushes (before the offset-dependent spread).
uint32_t LocalityFlushInterval();

} // namespace Kestrave::Storage::System_Storage
