// The core log against the C library: one typical entry through Log::Printf, and the same line
// through fprintf to a FILE opened in the same folder, buffered, and flushed after every line
// (each line reaching the kernel before the call returns, as every log entry does).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "System/Log/Log.h"

namespace {

// One temporary folder for both benchmarks, removed at exit.
struct BenchFolder
{
    std::string path;
    BenchFolder()
    {
        char pattern[] = "/tmp/log-bench-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~BenchFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
};

const std::string& Folder()
{
    static BenchFolder folder;
    return folder.path;
}

constexpr const char* LINE = "Fetched chunk %d of %s (%d bytes) from %s\n";

void BM_LogPrintf(benchmark::State& state)
{
    static std::string directory = Folder() + "/";
    Kestrave::Log::SetClassProperty(0, Kestrave::Log::PROPERTY_DIRECTORY,
                                    reinterpret_cast<intptr_t>(directory.c_str()));
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(Kestrave::Log::Printf(0, "Logs/LogBench.log", LINE, ++i,
                                                       "Data/base.tsr", 16384, "cdn-3.invalid"));
    Kestrave::Log::CloseAllFiles(0);
}
BENCHMARK(BM_LogPrintf)->Iterations(1000000);

void BM_LogFprintfBaseline(benchmark::State& state)
{
    std::string folder = Folder() + "/Logs";
    std::system(("mkdir -p '" + folder + "'").c_str());
    FILE* file = fopen((folder + "/fprintf.log").c_str(), "a");
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(fprintf(file, LINE, ++i, "Data/base.tsr", 16384, "cdn-3.invalid"));
    fclose(file);
}
BENCHMARK(BM_LogFprintfBaseline)->Iterations(1000000);

void BM_LogFprintfFlushBaseline(benchmark::State& state)
{
    std::string folder = Folder() + "/Logs";
    std::system(("mkdir -p '" + folder + "'").c_str());
    FILE* file = fopen((folder + "/fprintf-flush.log").c_str(), "a");
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fprintf(file, LINE, ++i, "Data/base.tsr", 16384, "cdn-3.invalid"));
        fflush(file);
    }
    fclose(file);
}
BENCHMARK(BM_LogFprintfFlushBaseline)->Iterations(1000000);

} // namespace
