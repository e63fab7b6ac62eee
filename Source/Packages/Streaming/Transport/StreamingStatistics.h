// The streaming bandwidth statistics: two byte counters, the bytes written into partial files,
// and a ring of timed samples of the written bytes from which the streaming rate is taken. One
// process-wide record, constant-initialised; the counters are atomic, and the sample ring is
// taken and read under one mutex by the functions below.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kestrave::Streaming {

// (counter 1, counter 2, written bytes, rate in bytes per second).
using StatisticsCallback = void (*)(uint64_t bytes1, uint64_t bytes2, uint64_t written,
                                    uint64_t ratePerSecond);

struct StreamingStatistics
{
    static constexpr int32_t kSamples = 51;

    struct Sample
    {
        uint64_t bytes = 0;
        int32_t tick = 0; // milliseconds; 0 marks an empty slot
    };

    std::atomic<uint64_t> counter1{0};
    std::atomic<uint64_t> counter2{0};
    std::atomic<uint64_t> written{0};
    int32_t startTick = 0;
    Sample ring[kSamples]{};
    int32_t index = 0;
    StatisticsCallback callback = nullptr;
    bool enabled = false;
    bool throttle = true;

    // Stores {written, now} in the next slot (after 50 comes 0).
    void TakeSample(int32_t now);
    // Bytes per second between the oldest and the newest usable samples.
    uint64_t Rate() const;
    // What one call of the callback passes: taken under the ring's mutex, given after it.
    struct Snapshot
    {
        StatisticsCallback callback = nullptr;
        uint64_t bytes1 = 0;
        uint64_t bytes2 = 0;
        uint64_t written = 0;
        uint64_t rate = 0;
        void Give() const
        {
            if (callback)
                callback(bytes1, bytes2, written, rate);
        }
    };
    // The callback's call while enabled (not in the first 5000 ms while throttled), else one
    // without a callback.
    Snapshot Report(int32_t now) const;
    // Counters, ring, callback and enabled cleared; the callback kept when asked.
    void Reset(bool keepCallback);
    void RestartTick(int32_t now) { startTick = now; }
};

// The process's record.
StreamingStatistics& Statistics();
// Milliseconds of the tick counter, as the statistics keep them.
int32_t StatisticsNow();

void SetStatisticsCallback(StatisticsCallback callback);
void SetStatisticsThrottle(bool throttle);
void StartStatistics();
void StopStatistics(bool reset);
void AddBytesCounter1(uint64_t n);
void AddBytesCounter2(uint64_t n);
// Every chunk write queued for a partial file adds its amount.
void RecordWrittenBytes(uint64_t n);
uint64_t GetStreamingRate();

} // namespace Kestrave::Streaming
