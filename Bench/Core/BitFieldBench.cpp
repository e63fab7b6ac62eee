// BitField::CountSet against a std::popcount loop over the same bytes.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <vector>

#include "Packages/Util/BitField.h"

namespace {

// Two benchmarks count the set bits of the same 131,072-byte pseudo-random buffer, one through
// BitField and one with 8-byte popcounts. Each builds the buffer before its timed loop and reports
// throughput from kBits / 8 bytes per iteration.
constexpr int32_t kBits = 1 << 20; // a chunk map of a million chunks

std::vector<uint8_t> Bytes()
{
    std::vector<uint8_t> bytes(kBits / 8);
    uint32_t x = 7;
    for (auto& b : bytes) {
        // Unsigned overflow wraps by definition, so the sequence is the same on every run.
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

void BM_BitField_CountSet_Kestrave(benchmark::State& state)
{
    std::vector<uint8_t> bytes = Bytes();
    Kestrave::Util::BitField field(bytes.data(), kBits);
    for (auto _ : state)
        benchmark::DoNotOptimize(field.CountSet());
    state.SetBytesProcessed(int64_t(state.iterations()) * (kBits / 8));
}
BENCHMARK(BM_BitField_CountSet_Kestrave);

void BM_BitField_CountSet_StdPopcountLoop(benchmark::State& state)
{
    std::vector<uint8_t> bytes = Bytes();
    for (auto _ : state) {
        int64_t count = 0;
        const uint8_t* p = bytes.data();
        // 131,072 divides by 8, so no tail remains; another kBits could leave up to 7 bytes
        // uncounted.
        for (size_t n = 0; n + 8 <= bytes.size(); n += 8) {
            uint64_t word;
            std::memcpy(&word, p + n, 8);
            count += std::popcount(word);
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (kBits / 8));
}
BENCHMARK(BM_BitField_CountSet_StdPopcountLoop);

} // namespace
