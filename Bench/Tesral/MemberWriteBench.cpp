// Writing a 64 MiB compressible member into a new archive on disk: the archive created, the
// member written with SFileWriteFile in 1 MiB writes in 0x4000-byte sectors with the method list
// {(0x02, 0)} and the archive committed at close, against zlib compressing the same sectors one by
// one at the same level (zlib's default) and window (14 bits, as for a 16 KiB input).
// BM_MemberWrite_Ratio alternates the two five times and reports the median of zlib time / our
// time (0.8 or more: the archive writer adds at most a quarter to the compression it needs).
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchTiming.h"
#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/ArchiveFunctions.h"

namespace {

constexpr uint32_t kSector = 0x4000;
constexpr uint32_t kSize = uint32_t(64) << 20;
constexpr uint32_t kWrite = uint32_t(1) << 20;
constexpr int kWindowBits = 14;

const std::vector<uint8_t>& Data()
{
    static const std::vector<uint8_t> data = TesralBench::WordText(kSize);
    return data;
}

std::string StoragePath()
{
    static char folder[] = "/tmp/member_write_bench_XXXXXX";
    static const std::string path = std::string(mkdtemp(folder)) + "/w.tsr";
    return path;
}

bool WriteArchive()
{
    const std::string path = StoragePath();
    unlink(path.c_str());
    System_SFile::SFileArchiveOptions options;
    SFileInitArchiveOptions(&options);
    options.sectorsize = kSector;
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    if (!SFileCreateArchive(path.c_str(), 0, 0, &archive, &options))
        return false;
    const uint16_t zlib = 0x02;
    SFileSetCompressionTypes(archive, 1, &zlib);
    HSFile file = nullptr;
    bool ok = SFileCreateFile(archive, "bench\\member.bin", kSize,
                              Kestrave::Tesral::TSR_COMPRESSED_SCOMP, &file);
    for (uint32_t at = 0; ok && at < kSize; at += kWrite)
        ok = SFileWriteFile(file, Data().data() + at, kWrite);
    SFileCloseFile(file);
    return SFileCloseArchive(archive) && ok;
}

bool CompressSectors()
{
    std::vector<uint8_t> out(compressBound(kSector));
    for (uint32_t at = 0; at < kSize; at += kSector) {
        z_stream stream = {};
        if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kWindowBits, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        stream.next_in = const_cast<Bytef*>(Data().data() + at);
        stream.avail_in = kSector;
        stream.next_out = out.data();
        stream.avail_out = uInt(out.size());
        const bool done = deflate(&stream, Z_FINISH) == Z_STREAM_END;
        deflateEnd(&stream);
        if (!done)
            return false;
    }
    return true;
}

void BM_MemberWrite(benchmark::State& state)
{
    for (auto _ : state)
        if (!WriteArchive())
            state.SkipWithError("archive write failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_MemberWrite)->Unit(benchmark::kMillisecond);

void BM_MemberWrite_Zlib(benchmark::State& state)
{
    for (auto _ : state)
        if (!CompressSectors())
            state.SkipWithError("zlib failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_MemberWrite_Zlib)->Unit(benchmark::kMillisecond);

void BM_MemberWrite_Ratio(benchmark::State& state)
{
    for (auto _ : state)
        state.counters["zlib_time_over_ours"] =
            TesralBench::MedianSpeedup([] { WriteArchive(); }, [] { CompressSectors(); });
    unlink(StoragePath().c_str());
}
BENCHMARK(BM_MemberWrite_Ratio)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
