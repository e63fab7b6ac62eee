// Name lookup in a HET of 200,000 names against std::unordered_set<std::string>::find on the same
// names: each benchmark looks every name up once per iteration (the HET hashes the name as the set
// does); BM_HetLookup_Ratio alternates the two five times and reports the median time ratio (HET
// time / set time, so below 1 means faster than the set).
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "BenchTiming.h"
#include "Packages/Tesral/Format/HetBet.h"

namespace {

constexpr uint32_t kNames = 200000;

// The list is built once, on the first call, and lives until the program ends, so the C strings
// HetTables takes from it stay valid and both lookups walk the same strings in the same order.
const std::vector<std::string>& Names()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        // The running number makes each name unique, while the folder repeats after 500: number
        // 1234 gives Data\Folder234\member1234.bin. No duplicates means the set holds exactly
        // kNames entries.
        for (uint32_t i = 0; i < kNames; ++i)
            list.push_back("Data\\Folder" + std::to_string(i % 500) + "\\member" +
                           std::to_string(i) + ".bin");
        return list;
    }();
    return names;
}

struct Tables
{
    System_SFile::HashEntryTable het;
    System_SFile::BlockEntryTable bet;
};

// Builds both tables once and hands out the same pair from then on. A failed build aborts the
// program, since timing lookups in a half-made table would give a meaningless figure.
const Tables& HetTables()
{
    static const Tables tables = [] {
        Tables built;
        std::vector<System_SFile::BlockEntry> blocks(kNames);
        std::vector<const char*> names;
        for (const std::string& name : Names())
            names.push_back(name.c_str());
        // The block table comes first because the hash table's build takes it as an argument; the
        // short-circuit stops the second build if the first fails.
        if (!System_SFile::BuildBlockEntryTable(blocks.data(), kNames, 0, &built.bet) ||
            !System_SFile::BuildHashEntryTable(names.data(), kNames, &built.het, &built.bet))
            std::abort();
        return built;
    }();
    return tables;
}

const std::unordered_set<std::string>& NameSet()
{
    static const std::unordered_set<std::string> set(Names().begin(), Names().end());
    return set;
}

// Adds up the results so that each lookup contributes to a value the caller passes to
// DoNotOptimize; otherwise the compiler could drop the work.
int64_t LookUpHet()
{
    const Tables& tables = HetTables();
    int64_t sum = 0;
    for (const std::string& name : Names())
        sum += System_SFile::FindHashEntry(tables.het, tables.bet, name.c_str());
    return sum;
}

size_t LookUpSet()
{
    const auto& set = NameSet();
    size_t found = 0;
    for (const std::string& name : Names())
        found += set.find(name) != set.end();
    return found;
}

void BM_HetLookup(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(LookUpHet());
    state.SetItemsProcessed(int64_t(state.iterations()) * kNames);
}
BENCHMARK(BM_HetLookup)->Unit(benchmark::kMillisecond);

void BM_HetLookup_unordered_set(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(LookUpSet());
    state.SetItemsProcessed(int64_t(state.iterations()) * kNames);
}
BENCHMARK(BM_HetLookup_unordered_set)->Unit(benchmark::kMillisecond);

void BM_HetLookup_Ratio(benchmark::State& state)
{
    // Both structures are built here, before the first round, so neither side's time includes
    // construction.
    HetTables();
    NameSet();
    for (auto _ : state) {
        std::vector<double> ratios;
        for (int round = 0; round < 5; ++round) {
            const double het = TesralBench::Seconds([] { benchmark::DoNotOptimize(LookUpHet()); });
            const double set = TesralBench::Seconds([] { benchmark::DoNotOptimize(LookUpSet()); });
            // Each ratio pairs two neighbouring runs, so a slow spell of the machine tends to hit
            // both; 30 ms against 40 ms gives 0.75.
            ratios.push_back(het / set);
        }
        state.counters["time_ratio"] = TesralBench::Median(ratios);
    }
}
BENCHMARK(BM_HetLookup_Ratio)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
