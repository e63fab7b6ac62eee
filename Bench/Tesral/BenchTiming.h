// Timing helpers of the archive library's benchmarks: the wall time of one piece of work and the
// median of alternating runs, and compressible text to read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "../Core/Alternating.h"

namespace TesralBench {

template <typename F> double Seconds(F&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of the alternating benchmarks of the core.
using BenchSupport::Median;

// The median over five alternating runs of the standard's time over ours (above 1: faster).
template <typename Ours, typename Standard> double MedianSpeedup(Ours&& ours, Standard&& standard)
{
    std::vector<double> ratios;
    for (int round = 0; round < 5; ++round) {
        const double a = Seconds(ours);
        const double b = Seconds(standard);
        ratios.push_back(b / a);
    }
    return Median(ratios);
}

// Compressible text of the given size: words drawn from a small vocabulary with a fixed seed.
inline std::vector<uint8_t> WordText(size_t size, uint32_t seed = 7)
{
    std::vector<uint8_t> data(size);
    std::mt19937 random(seed);
    static const char* words[] = {"archive ", "member ", "sector ", "table ", "hash\n",
                                  "the ",     "of ",     "block ",  "name ",  "error "};
    for (size_t n = 0; n < data.size();)
        for (const char* w = words[random() % 10]; *w && n < data.size(); ++w)
            data[n++] = uint8_t(*w);
    return data;
}

} // namespace TesralBench
