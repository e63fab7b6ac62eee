// Kestrave::String::Format against snprintf for a typical log line into a 1024-byte buffer, with
// and without the "%I64d" modifier (which Format rewrites to "%lld" before formatting).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "System/String/String.h"

namespace {

const char* const kPath = "/Users/player/Library/Application Support/Orvanto/Logs/agent.log";
const char* const kTag = "Collector";

void BM_FormatKestraveLogLine(benchmark::State& state)
{
    char buffer[1024];
    int second = 0;
    for (auto _ : state) {
        int n = Kestrave::String::Format(buffer, "%02d:%02d:%02d.%04d [%s] read %s (%d bytes)\n",
                                         12, 34, second++ % 60, 1234, kTag, kPath, 48213);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_FormatKestraveLogLine);

void BM_FormatSnprintfLogLine(benchmark::State& state)
{
    char buffer[1024];
    int second = 0;
    for (auto _ : state) {
        int n = snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d.%04d [%s] read %s (%d bytes)\n",
                         12, 34, second++ % 60, 1234, kTag, kPath, 48213);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_FormatSnprintfLogLine);

void BM_FormatKestraveLogLineI64(benchmark::State& state)
{
    char buffer[1024];
    int second = 0;
    int64_t size = 5368709120LL;
    for (auto _ : state) {
        int n = Kestrave::String::Format(buffer, "%02d:%02d:%02d.%04d [%s] read %s (%I64d bytes)\n",
                                         12, 34, second++ % 60, 1234, kTag, kPath, size++);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_FormatKestraveLogLineI64);

// The C library's own spelling of the same conversion: glibc would read "%I64d" as a 64-wide field.
void BM_FormatSnprintfLogLineI64(benchmark::State& state)
{
    char buffer[1024];
    int second = 0;
    long long size = 5368709120LL;
    for (auto _ : state) {
        int n = snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d.%04d [%s] read %s (%lld bytes)\n",
                         12, 34, second++ % 60, 1234, kTag, kPath, size++);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_FormatSnprintfLogLineI64);

} // namespace
