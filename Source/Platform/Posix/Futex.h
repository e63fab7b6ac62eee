// Waiting on a 32-bit atomic word and waking its waiters (the kernel's private futex), and the
// monotonic clock the waits are timed by. Safe in signal handlers.
#pragma once

#include <atomic>
#include <cstdint>

namespace Platform::Posix {

// Sleeps while the word holds expected, at most timeoutNs (a negative time: no limit). It may
// return early (a wake, a signal, a change of the word): callers test the word again.
void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs);
// Wakes every thread waiting on the word.
void FutexWake(std::atomic<uint32_t>* word);

// CLOCK_MONOTONIC in nanoseconds.
int64_t MonotonicNs();

} // namespace Platform::Posix
