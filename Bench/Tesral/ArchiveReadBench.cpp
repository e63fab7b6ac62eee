// Reading a 64 MiB compressible member of a storage file on disk: the archive opened and the
// member read with SFileReadFile in 1 MiB reads, against pread of the same sectors from the same
// file and zlib's uncompress of each into one buffer. BM_ArchiveRead_Ratio alternates the two
// five times and reports the median of zlib time / our time (1 or more: as fast as pread and zlib
// alone).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchArchive.h"
#include "BenchTiming.h"
#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Packages/Tesral/Format/TsrFormat.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Tesral/TesralGlobals.h"

namespace {

// Builds one storage file on first use and times two ways of unpacking its single member into a 64
// MiB buffer. The Storage constructor compresses the text sector by sector, keeps the sector table
// in memory, writes the archive to a temporary folder and opens it both as an archive handle and
// as a plain descriptor. ReadOurs goes through the handle, while ReadZlib walks the kept table
// with the descriptor. Each benchmark calls GetStorage before its loop to keep that setup out of
// the timing, and an exit handler removes the file and folder.
constexpr uint16_t kShift = 5; // 0x4000-byte sectors
constexpr uint32_t kSector = 512u << kShift;
constexpr uint32_t kSize = uint32_t(64) << 20;
constexpr uint32_t kSectors = kSize / kSector;
// ReadOurs asks for exactly this much every time and takes a short read as a failure, so kSize
// must stay a multiple of it; 64 MiB makes 64 reads of 64 sectors each.
constexpr uint32_t kRead = uint32_t(1) << 20;
constexpr uint32_t kMemberOffset = TesralBench::kBenchMemberOffset; // archive-relative
constexpr char kName[] = "bench\\member.bin";

// The folder the storage file goes to, removed at exit.
char s_folder[] = "/tmp/archive_read_bench_XXXXXX";
std::string s_path;
HSArchive s_archive = INVALID_ARCHIVE_HANDLE;
int s_fd = -1;

// Runs from atexit, registered once the folder exists. s_path was constructed before that
// registration, so it is still alive here. The file has to go before rmdir, which removes only an
// empty folder.
void RemoveStorage()
{
    SFileCloseArchive(s_archive);
    close(s_fd);
    unlink(s_path.c_str());
    rmdir(s_folder);
}

struct Storage
{
    std::string path;
    std::vector<uint32_t> table; // sector offsets from the member's start
    HSArchive archive = INVALID_ARCHIVE_HANDLE;
    int fd = -1;

    Storage()
    {
        const std::vector<uint8_t> data = TesralBench::WordText(kSize);

        // The member: its sector table, then each sector through the dispatcher.
        table.assign(kSectors + 2, 0);
        // The table's bytes are reserved first and filled in after the loop, since the offsets are
        // known only once the sectors are compressed. With 4096 sectors there are 4098 entries,
        // 16392 bytes, so table[0] is 16392.
        std::vector<uint8_t> member((kSectors + 2) * 4);
        const System_SComp::MethodPair zlib = {System_SComp::kTypeZlib, 0};
        std::vector<uint8_t> unit(kSector);
        table[0] = uint32_t(member.size());
        for (uint32_t i = 0; i < kSectors; ++i) {
            // Goes in as the room in unit and comes back as the sector's stored length.
            uint32_t length = kSector;
            bool checksum = false;
            System_SComp::Compress(unit.data(), &length, &checksum,
                                   data.data() + size_t(i) * kSector, kSector, 1, &zlib);
            member.insert(member.end(), unit.begin(), unit.begin() + length);
            table[i + 1] = uint32_t(member.size());
        }
        // Repeats the end of the last sector, so the range between the final two entries is empty.
        table[kSectors + 1] = uint32_t(member.size());
        for (uint32_t i = 0; i < kSectors + 2; ++i)
            System_SFile::StoreLE32(member.data() + 4 * i, table[i]);

        System_SFile::BlockEntry block = {};
        // Counts the stored bytes, sector table included, while size is the unpacked length.
        block.sizealloc = int64_t(member.size());
        block.size = kSize;
        block.flags = System_SFile::TSR_FILE_EXISTS | System_SFile::TSR_COMPRESSED_SCOMP;
        const std::vector<uint8_t> storage =
            TesralBench::SingleMemberStorage(member, kName, block, kShift);

        if (mkdtemp(s_folder) == nullptr)
            std::abort();
        path = std::string(s_folder) + "/bench.tsr";
        s_path = path;
        std::atexit(RemoveStorage);
        FILE* out = fopen(path.c_str(), "wb");
        if (out == nullptr || fwrite(storage.data(), 1, storage.size(), out) != storage.size())
            std::abort();
        fclose(out);
        SFileDisableRepair(true);
        SFileEnableReadRetry(false);
        if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
            std::abort();
        s_archive = archive;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        s_fd = fd;
    }
};

Storage& GetStorage()
{
    static Storage* storage = new Storage();
    return *storage;
}

// Opens and closes the member on every pass while the archive stays open, so the timing takes in
// the member's opening but not the archive's.
bool ReadOurs(std::vector<uint8_t>* out)
{
    Storage& s = GetStorage();
    HSFile file = nullptr;
    if (!SFileOpenFile(s.archive, kName, 0, &file))
        return false;
    bool ok = true;
    for (uint32_t at = 0; ok && at < kSize; at += kRead) {
        uint32_t got = 0;
        ok = SFileReadFile(file, out->data() + at, kRead, &got) && got == kRead;
    }
    SFileCloseFile(file);
    return ok;
}

bool ReadZlib(std::vector<uint8_t>* out)
{
    Storage& s = GetStorage();
    std::vector<uint8_t> stored(kSector);
    for (uint32_t i = 0; i < kSectors; ++i) {
        // Neighbouring entries give the stored length, and offsets count from the member's start:
        // the first sector lies at 512 + 16392 = 16904 in the file.
        const uint32_t length = s.table[i + 1] - s.table[i];
        if (pread(s.fd, stored.data(), length, kMemberOffset + s.table[i]) != ssize_t(length))
            return false;
        uint8_t* target = out->data() + size_t(i) * kSector;
        uLongf produced = kSector;
        // A sector stored at full length is raw bytes. A shorter one has a leading byte that is
        // not part of the zlib stream, so unpacking starts one byte in.
        if (length == kSector)
            memcpy(target, stored.data(), kSector);
        else if (uncompress(target, &produced, stored.data() + 1, length - 1) != Z_OK)
            return false;
    }
    return true;
}

void BM_ArchiveRead(benchmark::State& state)
{
    std::vector<uint8_t> out(kSize);
    GetStorage(); // the archive is written outside the timing
    for (auto _ : state)
        if (!ReadOurs(&out))
            state.SkipWithError("archive read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_ArchiveRead)->Unit(benchmark::kMillisecond);

void BM_ArchiveRead_PreadZlib(benchmark::State& state)
{
    std::vector<uint8_t> out(kSize);
    GetStorage();
    for (auto _ : state)
        if (!ReadZlib(&out))
            state.SkipWithError("pread and zlib failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_ArchiveRead_PreadZlib)->Unit(benchmark::kMillisecond);

void BM_ArchiveRead_Ratio(benchmark::State& state)
{
    std::vector<uint8_t> ours(kSize);
    std::vector<uint8_t> theirs(kSize);
    GetStorage();
    for (auto _ : state) {
        const double speedup =
            TesralBench::MedianSpeedup([&] { ReadOurs(&ours); }, [&] { ReadZlib(&theirs); });
        if (ours != theirs)
            state.SkipWithError("the archive read other bytes than pread and zlib");
        state.counters["zlib_time_over_ours"] = speedup;
    }
}
// One iteration is enough, as MedianSpeedup already runs each reader five times.
BENCHMARK(BM_ArchiveRead_Ratio)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
