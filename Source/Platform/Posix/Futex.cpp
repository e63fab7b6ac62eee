// Futex waits and wakes over the system call, and the monotonic clock.
#include "Platform/Posix/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace Platform::Posix {
namespace {

// A thread can sleep in the kernel until an atomic word changes, with the time limit counted on a
// clock that setting the date does not move.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* Word(std::atomic<uint32_t>* word)
{
    return reinterpret_cast<uint32_t*>(word);
}

} // namespace

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeoutNs)
{
    timespec wait{};
    const timespec* limit = nullptr;
    if (timeoutNs >= 0) {
        // tv_nsec has to stay below one second, so 1500000000 becomes 1 s and 500000000 ns.
        wait.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
        wait.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
        limit = &wait;
    }
    // The kernel compares the word with expected before it sleeps, so a change made just before
    // this call is not slept through.
    syscall(SYS_futex, Word(word), FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>* word)
{
    syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

int64_t MonotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace Platform::Posix
