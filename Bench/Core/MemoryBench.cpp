// Core heap against the platform allocator: one allocation and release per iteration, and the
// two by turns in batches (a single pair is too short to time on its own).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "Alternating.h"
#include "System/Memory/Memory.h"

namespace {

// Times pairs of allocation and release for the core heap and for malloc. The first two benchmarks
// time one pair per iteration, each allocator on its own; the last gives both to RunAlternating in
// batches, so that the clock reads weigh little on each pair.
void BM_CoreAllocFree(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        void* block = Kestrave::Memory::Allocate(size, 0, __FILE__, __LINE__, "bench");
        benchmark::DoNotOptimize(block);
        Kestrave::Memory::Free(block, 0, __FILE__, __LINE__, "bench");
    }
}
// Gives the sizes 16, 64, 256, 1024 and 4096 bytes.
BENCHMARK(BM_CoreAllocFree)->RangeMultiplier(4)->Range(16, 4096);

void BM_MallocAllocFree(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* block = malloc(size);
        // Making the pointer observable stops the compiler from removing the unused malloc and
        // free pair.
        benchmark::DoNotOptimize(block);
        free(block);
    }
}
BENCHMARK(BM_MallocAllocFree)->RangeMultiplier(4)->Range(16, 4096);

// Also passed as operationsPerTurn: a batch that takes 12,800 ns is reported as 50 ns per pair.
constexpr int kPairsPerTurn = 256;

void BM_AllocFree_Alternating_Malloc(benchmark::State& state)
{
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    BenchSupport::RunAlternating(
        state,
        [size] {
            for (int n = 0; n < kPairsPerTurn; ++n) {
                void* block = Kestrave::Memory::Allocate(size, 0, __FILE__, __LINE__, "bench");
                benchmark::DoNotOptimize(block);
                Kestrave::Memory::Free(block, 0, __FILE__, __LINE__, "bench");
            }
        },
        [size] {
            for (int n = 0; n < kPairsPerTurn; ++n) {
                void* block = malloc(size);
                benchmark::DoNotOptimize(block);
                free(block);
            }
        },
        kPairsPerTurn);
}
BENCHMARK(BM_AllocFree_Alternating_Malloc)->RangeMultiplier(4)->Range(16, 4096);

} // namespace
