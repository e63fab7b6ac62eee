// Ours against a reference by turns within one benchmark: each turn runs both, each timed on its
// own, ours first in one turn and second in the next so that neither gains from its place. The
// counters are the median time per operation of each
// ("ours_ns", "reference_ns") and the median of the turns' ratios ("ratio", reference time over
// ours: above 1 means ours is faster), so that load which comes and goes on a shared machine
// falls on both sides alike.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace BenchSupport {

inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// operationsPerTurn: how many operations each call of ours and of reference performs.
template <typename Ours, typename Reference>
void RunAlternating(benchmark::State& state, Ours ours, Reference reference,
                    double operationsPerTurn)
{
    using Clock = std::chrono::steady_clock;
    const auto timed = [](auto& run) {
        const auto start = Clock::now();
        run();
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    };
    std::vector<double> oursTimes, referenceTimes, ratios;
    bool oursFirst = true;
    for (auto _ : state) {
        double oursTime, referenceTime;
        if (oursFirst) {
            oursTime = timed(ours);
            referenceTime = timed(reference);
        } else {
            referenceTime = timed(reference);
            oursTime = timed(ours);
        }
        oursFirst = !oursFirst;
        oursTimes.push_back(oursTime / operationsPerTurn);
        referenceTimes.push_back(referenceTime / operationsPerTurn);
        if (oursTime > 0)
            ratios.push_back(referenceTime / oursTime);
    }
    state.counters["ours_ns"] = Median(oursTimes);
    state.counters["reference_ns"] = Median(referenceTimes);
    state.counters["ratio"] = Median(ratios);
}

} // namespace BenchSupport
