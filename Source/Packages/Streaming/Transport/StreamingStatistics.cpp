// The streaming bandwidth statistics and the rate taken from their sample ring.
#include "Packages/Streaming/Transport/StreamingStatistics.h"

#include "Kestrave/Lock.h"
#include "System/Time/Time.h"

namespace Kestrave::Streaming {
namespace {

constexpr int32_t kSampleIntervalMs = 100;
constexpr int32_t kThrottleMs = 5000;

constinit StreamingStatistics s_Statistics;

// Chunk writes are queued on several threads at once: the sample ring and its index change, and
// are read for the rate, under this mutex; the report callback is called after it is left.
// Never destroyed: writes may still be queued while the process exits.
Kestrave::Lock::Mutex& RingMutex()
{
    static Kestrave::Lock::Mutex* mutex = new Kestrave::Lock::Mutex();
    return *mutex;
}

int32_t Next(int32_t slot)
{
    return (slot + 1) % StreamingStatistics::kSamples;
}

int32_t Previous(int32_t slot)
{
    return (slot + StreamingStatistics::kSamples - 1) % StreamingStatistics::kSamples;
}

} // namespace

StreamingStatistics& Statistics()
{
    return s_Statistics;
}

int32_t StatisticsNow()
{
    return static_cast<int32_t>(Kestrave::Time::GetTicksMs());
}

void StreamingStatistics::TakeSample(int32_t now)
{
    index = Next(index);
    ring[index] = {written.load(), now};
}

uint64_t StreamingStatistics::Rate() const
{
    // The oldest usable sample from the slot after the current one forward, the newest from the
    // slot before it backward; the current slot is being filled and is not used.
    int32_t oldest = -1;
    for (int32_t n = 0, slot = Next(index); n < kSamples - 1; ++n, slot = Next(slot))
        if (ring[slot].tick != 0) {
            oldest = slot;
            break;
        }
    int32_t newest = -1;
    for (int32_t n = 0, slot = Previous(index); n < kSamples - 1; ++n, slot = Previous(slot))
        if (ring[slot].tick != 0) {
            newest = slot;
            break;
        }
    if (oldest < 0 || newest < 0)
        return 0;
    Sample from = ring[oldest];
    Sample to = ring[newest];
    if (oldest == newest) {
        // One usable sample: the slot after it, measured from the start tick.
        to = ring[Next(newest)];
        if (to.tick == 0)
            return 0;
        from = {0, startTick};
    }
    if (to.bytes <= from.bytes || to.tick <= from.tick)
        return 0;
    return (to.bytes - from.bytes) / static_cast<uint64_t>(to.tick - from.tick) * 1000;
}

StreamingStatistics::Snapshot StreamingStatistics::Report(int32_t now) const
{
    Snapshot snapshot;
    if (!enabled || (throttle && now - startTick < kThrottleMs))
        return snapshot;
    snapshot.callback = callback;
    if (snapshot.callback)
        snapshot = {snapshot.callback, counter1.load(), counter2.load(), written.load(), Rate()};
    return snapshot;
}

void StreamingStatistics::Reset(bool keepCallback)
{
    counter1 = 0;
    counter2 = 0;
    written = 0;
    for (Sample& sample : ring)
        sample = {};
    index = 0;
    enabled = false;
    if (!keepCallback)
        callback = nullptr;
}

void SetStatisticsCallback(StatisticsCallback callback)
{
    s_Statistics.callback = callback;
}

void SetStatisticsThrottle(bool throttle)
{
    s_Statistics.throttle = throttle;
}

void StartStatistics()
{
    Kestrave::Lock::AutoLock lock(RingMutex());
    const int32_t now = StatisticsNow();
    s_Statistics.startTick = now;
    s_Statistics.TakeSample(now);
    s_Statistics.enabled = true;
}

void StopStatistics(bool reset)
{
    Kestrave::Lock::AutoLock lock(RingMutex());
    s_Statistics.enabled = false;
    if (reset) {
        s_Statistics.Reset(true);
        s_Statistics.startTick = StatisticsNow();
    }
}

namespace {

// The callback runs after the ring's mutex is left: it may wait for streamed reads, whose chunk
// writes come here.
void ReportNow()
{
    StreamingStatistics::Snapshot snapshot;
    {
        Kestrave::Lock::AutoLock lock(RingMutex());
        snapshot = s_Statistics.Report(StatisticsNow());
    }
    snapshot.Give();
}

} // namespace

void AddBytesCounter1(uint64_t n)
{
    s_Statistics.counter1 += n;
    ReportNow();
}

void AddBytesCounter2(uint64_t n)
{
    s_Statistics.counter2 += n;
    ReportNow();
}

void RecordWrittenBytes(uint64_t n)
{
    s_Statistics.written += n;
    StreamingStatistics::Snapshot snapshot;
    {
        Kestrave::Lock::AutoLock lock(RingMutex());
        const int32_t now = StatisticsNow();
        if (now - s_Statistics.ring[s_Statistics.index].tick > kSampleIntervalMs) {
            s_Statistics.TakeSample(now);
            snapshot = s_Statistics.Report(now);
        }
    }
    snapshot.Give();
}

uint64_t GetStreamingRate()
{
    Kestrave::Lock::AutoLock lock(RingMutex());
    return s_Statistics.Rate();
}

} // namespace Kestrave::Streaming
