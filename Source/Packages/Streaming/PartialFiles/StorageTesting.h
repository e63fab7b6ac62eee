// Test settings of the partial files. Only tests include this header; the values the system runs
// with stay the defaults.
#pragma once

#include <cstdint>

namespace Kestrave::Storage {

// Replaces the sleep between open attempts; null restores the thread sleep.
void SetOpenRetrySleepForTesting(void (*sleep)(uint32_t milliseconds));
// Replaces the 28000 ms between periodic locality flushes.
void SetLocalityFlushIntervalForTesting(uint32_t milliseconds);

} // namespace Kestrave::Storage
