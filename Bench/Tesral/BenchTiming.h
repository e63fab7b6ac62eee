// Timing helpers of the archive library's benchmarks: the wall time of one piece of work and the
// median of alternating runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace TesralBench {

template <typename F> double Seconds(F&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace TesralBench
