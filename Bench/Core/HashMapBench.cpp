// The core hash map against std::unordered_map: inserting and finding 100,000 string keys.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "Kestrave/Util/HashMap.h"

namespace {

// Compares insertion and lookup in two maps that hold the same 16-byte values under the same
// 64-bit keys. Keys() hashes the 100,000 names once with Map::HashKey, and both maps take the
// resulting integers, so neither string building nor string hashing is timed. The insert
// benchmarks build a new map in each iteration, while the find benchmarks fill one map beforehand
// and only look keys up.
struct Value16
{
    uint64_t a, b;
};
using Map = Kestrave::Util::HashMap<Value16>;

constexpr int kKeys = 100000;

const std::vector<uint64_t>& Keys()
{
    static const std::vector<uint64_t> keys = [] {
        std::vector<uint64_t> out;
        out.reserve(kKeys);
        for (int n = 0; n < kKeys; ++n)
            out.push_back(
                Map::HashKey(("Data/Archive/file-" + std::to_string(n) + ".bin").c_str()));
        return out;
    }();
    return keys;
}

void BM_HashMap_Insert_Kestrave(benchmark::State& state)
{
    const auto& keys = Keys();
    for (auto _ : state) {
        // The map lives inside the timed loop and starts without a reserved size, so growth and
        // destruction count towards the insert time, as they do for the std map.
        Map map;
        for (uint64_t key : keys)
            map[key] = {key, 0};
        benchmark::DoNotOptimize(map.Used());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}
BENCHMARK(BM_HashMap_Insert_Kestrave);

void BM_HashMap_Insert_StdUnorderedMap(benchmark::State& state)
{
    const auto& keys = Keys();
    for (auto _ : state) {
        std::unordered_map<uint64_t, Value16> map;
        for (uint64_t key : keys)
            map[key] = {key, 0};
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}
BENCHMARK(BM_HashMap_Insert_StdUnorderedMap);

void BM_HashMap_Find_Kestrave(benchmark::State& state)
{
    const auto& keys = Keys();
    Map map;
    for (uint64_t key : keys)
        map[key] = {key, 0};
    for (auto _ : state) {
        // Summing the values forces each found entry to be read. The sum may wrap, which is
        // harmless for unsigned integers.
        uint64_t sum = 0;
        for (uint64_t key : keys) {
            int32_t index;
            // The index is used only when Find returns true, since it starts out uninitialised.
            if (map.Find(key, &index))
                sum += map.ValueAt(index).a;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}
BENCHMARK(BM_HashMap_Find_Kestrave);

void BM_HashMap_Find_StdUnorderedMap(benchmark::State& state)
{
    const auto& keys = Keys();
    std::unordered_map<uint64_t, Value16> map;
    for (uint64_t key : keys)
        map[key] = {key, 0};
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t key : keys) {
            auto it = map.find(key);
            if (it != map.end())
                sum += it->second.a;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kKeys);
}
BENCHMARK(BM_HashMap_Find_StdUnorderedMap);

} // namespace
