// Kestrave::Time::Now against the system's wall-clock read, clock_gettime(CLOCK_REALTIME).
#include <benchmark/benchmark.h>

#include <time.h>

#include "System/Time/Time.h"

namespace {

// Two loops each time a single read of the wall clock, one through Time::Now and one through
// clock_gettime. Time::Initialize runs before the timed loop, so its cost is left out.
void BM_Time_Now(benchmark::State& state)
{
    Kestrave::Time::Initialize();
    for (auto _ : state) {
        Kestrave::Time::Timestamp now = Kestrave::Time::Now();
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_Time_Now);

void BM_clock_gettime_REALTIME_Now(benchmark::State& state)
{
    for (auto _ : state) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_clock_gettime_REALTIME_Now);

} // namespace
