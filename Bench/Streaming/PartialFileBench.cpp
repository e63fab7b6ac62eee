// Partial files against plain files.
//
// Chunk writes: a 256 MiB partial file filled in 16 KiB chunks in shuffled order and closed,
// against the same pwrite sequence on a plain file preallocated to the same size and closed.
// Locality: GetLocalAmount over every 1 MiB range of a half-present map, against a std::popcount
// loop over the same bits. Each benchmark runs five times, the runs of all of them interleaved at
// random, and the ratios of the medians are printed at the end (reference time / our time).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Packages/Streaming/PartialFiles/PartialFile.h"
#include "System/File/File.h"

namespace {

using Kestrave::Storage::PartialFile;

// Measures two things: filling a file chunk by chunk, and adding up how much of each range is
// present. Each has a partial-file benchmark and a plain reference using the same sizes and, for
// the writes, the same shuffled order. Files live in the Scratch() folder and are cleaned up by
// exit handlers. main runs everything through MedianReporter, which collects the medians while
// results are printed, and then prints the two ratios from them.
constexpr int32_t kChunk = 16384;
constexpr int64_t kFileSize = int64_t(256) << 20;
// 256 MiB / 16 KiB = 16,384 chunks.
constexpr int32_t kChunks = int32_t(kFileSize / kChunk);
constexpr int64_t kRange = int64_t(1) << 20;

// A scratch folder under $TMPDIR (else /tmp), removed at exit.
const std::string& Scratch()
{
    // The string is never deleted, so it is still valid when the exit handler asks for it.
    static const std::string* folder = [] {
        const char* base = std::getenv("TMPDIR");
        auto* made =
            new std::string(std::string(base && *base ? base : "/tmp") + "/partialbench.XXXXXX");
        // Fills in the X's within the string itself, which from then on holds the real path.
        if (!mkdtemp(made->data()))
            std::abort();
        std::atexit([] { std::filesystem::remove_all(Scratch()); });
        return made;
    }();
    return *folder;
}

const std::vector<int32_t>& ShuffledChunks()
{
    static std::vector<int32_t> order = [] {
        std::vector<int32_t> chunks(kChunks);
        for (int32_t i = 0; i < kChunks; ++i)
            chunks[size_t(i)] = i;
        // The fixed seed gives the same order on every run, and the static gives both write
        // benchmarks the same vector.
        std::shuffle(chunks.begin(), chunks.end(), std::mt19937(20261219));
        return chunks;
    }();
    return order;
}

std::vector<char> ChunkData()
{
    std::vector<char> data(kChunk);
    for (int32_t i = 0; i < kChunk; ++i)
        data[size_t(i)] = char(i * 31 + 7);
    return data;
}

void BM_PartialFileWrites_Partial(benchmark::State& state)
{
    Kestrave::Storage::SetChunkSize(kChunk);
    std::vector<char> data = ChunkData();
    std::string path = Scratch() + "/partial.bin";
    for (auto _ : state) {
        // Removing the old file and opening the new one stay out of the timing, as does the delete
        // below. Close is timed, matching the timed close of the plain file.
        state.PauseTiming();
        std::remove(path.c_str());
        PartialFile* file = PartialFile::Open(path.c_str(), kFileSize, 1, nullptr);
        if (!file) {
            state.SkipWithError("open failed");
            break;
        }
        state.ResumeTiming();
        for (int32_t chunk : ShuffledChunks())
            file->WriteChunks(data.data(), int64_t(chunk) * kChunk, kChunk);
        file->Close();
        state.PauseTiming();
        delete file;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
// Three iterations write 768 MiB per repetition.
BENCHMARK(BM_PartialFileWrites_Partial)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PartialFileWrites_PlainPwrite(benchmark::State& state)
{
    std::vector<char> data = ChunkData();
    std::string path = Scratch() + "/plain.bin";
    for (auto _ : state) {
        state.PauseTiming();
        std::remove(path.c_str());
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // fallocate reserves the blocks in advance. Where the file system does not support it,
        // ftruncate still sets the size but leaves the file sparse; only the failure of both is an
        // error.
        if (fd < 0 || (fallocate(fd, 0, 0, kFileSize) != 0 && ftruncate(fd, kFileSize) != 0)) {
            state.SkipWithError("preallocation failed");
            break;
        }
        state.ResumeTiming();
        // The chunk number gives the position: chunk 3 is written at offset 49,152.
        for (int32_t chunk : ShuffledChunks())
            benchmark::DoNotOptimize(pwrite(fd, data.data(), kChunk, int64_t(chunk) * kChunk));
        close(fd);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_PartialFileWrites_PlainPwrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// A 4 GiB logical file (sparse on disk) with every other chunk, at random, present.
PartialFile& HalfPresentFile()
{
    // Built on the first call and shared by both locality benchmarks, which therefore look at the
    // same map.
    static PartialFile* file = [] {
        Kestrave::Storage::SetChunkSize(kChunk);
        std::string path = Scratch() + "/half.bin";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // Sets the size without writing data; 4 GiB in 16 KiB chunks gives 262,144 chunks.
        if (fd < 0 || ftruncate(fd, int64_t(4) << 30) != 0)
            std::abort();
        close(fd);
        Kestrave::File::StreamRecord* stream = nullptr;
        if (!Kestrave::File::Open(path.c_str(), Kestrave::File::Perm::read, &stream))
            std::abort();
        PartialFile* half = PartialFile::OpenStream(stream, true, false);
        if (!half)
            std::abort();
        // Exit handlers run in reverse order of registration. Scratch() registered its own
        // earlier, so the file is closed before the folder is removed. The stream is fetched
        // before the delete because it is read from the object, and it is closed here separately.
        std::atexit([] {
            Kestrave::File::StreamRecord* open = HalfPresentFile().GetStream();
            delete &HalfPresentFile();
            Kestrave::File::Close(open);
        });
        std::mt19937 random(7);
        // One random bit per chunk decides, so about half are marked. Only the map changes; no
        // data is written.
        for (int32_t chunk = 0; chunk < half->ChunkCount(); ++chunk)
            if (random() & 1)
                half->MarkLocal(int64_t(chunk) * kChunk, kChunk);
        return half;
    }();
    return *file;
}

void BM_LocalAmount_PartialFile(benchmark::State& state)
{
    PartialFile& file = HalfPresentFile();
    int64_t size = file.GetLogicalSize();
    for (auto _ : state) {
        int64_t total = 0;
        // One iteration asks for 4,096 ranges of 1 MiB, which is also the number of items
        // reported.
        for (int64_t offset = 0; offset < size; offset += kRange)
            total += file.GetLocalAmount(offset, kRange);
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (size / kRange));
}
BENCHMARK(BM_LocalAmount_PartialFile);

void BM_LocalAmount_StdPopcount(benchmark::State& state)
{
    PartialFile& file = HalfPresentFile();
    const uint8_t* bits = file.GetLocalityMap()->Data();
    int64_t size = file.GetLogicalSize();
    // 1 MiB / 16 KiB = 64 chunks, one bit each, so 8 bytes per range and a single pass of the word
    // loop. The size must stay a multiple of 8, because that loop reads whole words.
    constexpr int64_t kBytesPerRange = kRange / kChunk / 8;
    for (auto _ : state) {
        int64_t total = 0;
        for (int64_t offset = 0; offset < size; offset += kRange) {
            // The range at 3 MiB starts at chunk 192, which is byte 24 of the map.
            const uint8_t* p = bits + offset / kChunk / 8;
            int64_t count = 0;
            for (int64_t n = 0; n < kBytesPerRange; n += 8) {
                uint64_t word;
                std::memcpy(&word, p + n, 8);
                count += std::popcount(word);
            }
            // Turns chunks into bytes, the unit the total is kept in.
            total += count * kChunk;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * (size / kRange));
}
BENCHMARK(BM_LocalAmount_StdPopcount);

// Keeps the median real time of every benchmark for the ratios.
class MedianReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Only the median aggregates are kept, and they exist only when a benchmark is repeated.
        // The key is the bare function name, without the iteration suffix shown on the console, so
        // PrintRatio can look it up by the name in the source.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Prints nothing when either median is missing, for instance when a filter left one benchmark
    // out, or when ours is zero. Both times must be in the same unit: 300 ms against 200 ms prints
    // 1.50.
    void PrintRatio(const char* what, const char* reference, const char* ours) const
    {
        auto r = medians.find(reference);
        auto o = medians.find(ours);
        if (r != medians.end() && o != medians.end() && o->second > 0)
            std::printf("ratio %s: %.2f (%s / %s)\n", what, r->second / o->second, reference, ours);
    }
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv)
{
    // Defaults first, so that the command line can override them.
    std::vector<char*> args{argv[0]};
    // Named strings rather than literals, because Initialize takes writable char pointers that
    // must stay valid.
    std::string repetitions = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    int count = int(args.size());
    // Initialize takes the flags it recognises out of args and lowers count to match.
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The medians are complete only after RunSpecifiedBenchmarks has returned.
    reporter.PrintRatio("chunk writes, plain pwrite / partial file",
                        "BM_PartialFileWrites_PlainPwrite", "BM_PartialFileWrites_Partial");
    reporter.PrintRatio("local amount, popcount loop / GetLocalAmount",
                        "BM_LocalAmount_StdPopcount", "BM_LocalAmount_PartialFile");
    benchmark::Shutdown();
    return 0;
}
