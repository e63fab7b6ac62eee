// Classification benchmark: the exclusion test and the nine claim patterns over 10,000 generated
// paths, with the patterns compiled once and, for comparison, the exclusions compiled for every
// test. The same binary writes the paths and the patterns for classify_vs_grep.sh and classifies a
// path file for it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "BenchPaths.h"
#include "CollectorPatterns.h"
#include "PatternMatch.h"

namespace {

using namespace CollectorBench;

constexpr size_t kPathCount = 10000;

std::vector<boost::regex> Compile(const std::vector<std::string>& texts)
{
    std::vector<boost::regex> compiled;
    for (const std::string& text : texts)
        compiled.push_back(Vellicor::CompilePattern(text.c_str()));
    return compiled;
}

// -1 when excluded, the claiming reader's position, or the count of readers when none claims it.
int Classify(const std::string& path, const std::vector<boost::regex>& exclusions,
             const std::vector<boost::regex>& claims)
{
    for (const boost::regex& pattern : exclusions)
        if (Vellicor::MatchWhole(pattern, path, nullptr))
            return -1;
    for (size_t i = 0; i < claims.size(); ++i)
        if (Vellicor::MatchWhole(claims[i], path, nullptr))
            return static_cast<int>(i);
    return static_cast<int>(claims.size());
}

void BM_ClassifyCompiledOnce(benchmark::State& state)
{
    const std::vector<std::string> paths = GeneratePaths(kPathCount);
    const std::vector<boost::regex> exclusions = Compile(ExclusionPatterns());
    const std::vector<boost::regex> claims = Compile(ClaimPatterns());
    for (auto _ : state)
        for (const std::string& path : paths)
            benchmark::DoNotOptimize(Classify(path, exclusions, claims));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_ClassifyCompiledOnce)->Unit(benchmark::kMillisecond);

// The exclusion patterns compiled anew for every test.
void BM_ClassifyCompilePerTest(benchmark::State& state)
{
    const std::vector<std::string> paths = GeneratePaths(kPathCount);
    const std::vector<boost::regex> claims = Compile(ClaimPatterns());
    for (auto _ : state)
        for (const std::string& path : paths)
            benchmark::DoNotOptimize(Classify(path, Compile(ExclusionPatterns()), claims));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_ClassifyCompilePerTest)->Unit(benchmark::kMillisecond);

bool WriteLines(const char* file, const std::vector<std::string>& lines)
{
    std::ofstream out(file);
    for (const std::string& line : lines)
        out << line << '\n';
    return static_cast<bool>(out);
}

// Counts the lines of the file that an exclusion or a claim pattern matches, as grep -c would.
int ClassifyFile(const char* file)
{
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file);
        return 1;
    }
    const std::vector<boost::regex> exclusions = Compile(ExclusionPatterns());
    const std::vector<boost::regex> claims = Compile(ClaimPatterns());
    size_t matched = 0;
    std::string line;
    while (std::getline(in, line))
        matched += Classify(line, exclusions, claims) != static_cast<int>(claims.size()) ? 1 : 0;
    std::printf("%zu\n", matched);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--classify") == 0)
        return ClassifyFile(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "--write") == 0) {
        std::vector<std::string> patterns;
        for (const std::string& p : ExclusionPatterns())
            patterns.push_back(ToExtended(p));
        for (const std::string& p : ClaimPatterns())
            patterns.push_back(ToExtended(p));
        return WriteLines(argv[2], GeneratePaths(kPathCount)) && WriteLines(argv[3], patterns) ? 0
                                                                                               : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
