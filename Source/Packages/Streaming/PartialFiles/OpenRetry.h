// The retry schedule of partial-file opens and the locality flush interval, with their test
// settings (StorageTesting.h).
#pragma once

#include <cstdint>

namespace Kestrave::Storage::System_Storage {

constexpr int32_t kOpenAttempts = 11;

// Sleeps the delay that follows failed attempt `attempt` (0-based): 100 ms growing to 15 s, then
// 1 ms after the last.
void SleepAfterFailedAttempt(int32_t attempt);
// Whether an open that failed with the system error can only fail again (a directory in the way,
// no permission, a read-only file system, a path that cannot name a file): such an open gives up
// at once instead of going through the retry schedule, which is for lock contention and
// transient errors.
bool IsLastingOpenError(int32_t error);
// Whether the error says that the file may be there but not for writing.
bool IsWriteRefused(int32_t error);
// Milliseconds between periodic locality flushes (before the offset-dependent spread).
uint32_t LocalityFlushInterval();

} // namespace Kestrave::Storage::System_Storage
