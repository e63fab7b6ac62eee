// The open retry delays, which open errors skip them, and the flush interval.
#include "Packages/Streaming/PartialFiles/OpenRetry.h"

#include <atomic>
#include <cerrno>

#include "Packages/Streaming/PartialFiles/StorageTesting.h"
#include "System/Thread/Thread.h"

namespace Kestrave::Storage {
namespace {

// Paces repeated opens with a fixed table of delays and sorts system errors by whether another
// attempt can help. Sleeping after all 11 attempts takes 55601 ms in total. The sleep function and
// the flush interval are atomics, so a test can replace them while other threads read them.
constexpr uint32_t kRetryDelays[System_Storage::kOpenAttempts] = {
    100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};
constexpr uint32_t kFlushInterval = 28000;

std::atomic<void (*)(uint32_t)> s_retrySleep{nullptr};
std::atomic<uint32_t> s_flushInterval{kFlushInterval};

} // namespace

void SetOpenRetrySleepForTesting(void (*sleep)(uint32_t milliseconds))
{
    // Null brings back the real Thread::Sleep.
    s_retrySleep.store(sleep);
}

void SetLocalityFlushIntervalForTesting(uint32_t milliseconds)
{
    s_flushInterval.store(milliseconds);
}

namespace System_Storage {

void SleepAfterFailedAttempt(int32_t attempt)
{
    // Keeps the index inside the table; an attempt outside 0 to 10 does not sleep.
    if (attempt < 0 || attempt >= kOpenAttempts)
        return;
    uint32_t delay = kRetryDelays[attempt];
    if (auto sleep = s_retrySleep.load())
        sleep(delay);
    else
        Thread::Sleep(delay);
}

bool IsLastingOpenError(int32_t error)
{
    switch (error) {
    case EISDIR:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
    case ENXIO:
    case ENODEV:
        return true;
    default:
        // Errors not listed, ENOENT among them, stay open to a retry.
        return false;
    }
}

bool IsWriteRefused(int32_t error)
{
    // All three also count as lasting errors above.
    return error == EACCES || error == EPERM || error == EROFS;
}

uint32_t LocalityFlushInterval()
{
    return s_flushInterval.load();
}

} // namespace System_Storage
} // namespace Kestrave::Storage
