// Reading a 64 MiB compressible member in 0x4000-byte zlib sectors from a memory storage through
// the member layer in 1 MiB reads, against zlib's uncompress of the same sectors into one buffer.
// BM_MemberLayerRead_Ratio alternates the two five times and reports the median of zlib time /
// our time (above 1 means faster than zlib alone).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "BenchTiming.h"
#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "Packages/Tesral/IO/StackedTesral.h"

namespace {

using namespace System_Tesral;

constexpr uint32_t kSector = 0x4000;
constexpr uint32_t kSize = uint32_t(64) << 20;
// The divisions are exact: 64 MiB is 4096 sectors of 16 KiB, and one read of 1 MiB covers 64 of
// them, so no loop here needs a short last step.
constexpr uint32_t kSectors = kSize / kSector;
constexpr uint32_t kRead = uint32_t(1) << 20;

// Packs the member by hand into one memory block, the offset table first and the sectors behind
// it, then sets up an archive and a block entry that describe it. ReadZlib uses the same table and
// bytes, so both sides decode identical input. The storage points into the stored vector, which
// must not grow or move once the constructor is done.
struct Fixture
{
    std::vector<uint8_t> stored; // table and sectors
    std::vector<uint32_t> table; // sector offsets in stored
    System_SFile::Archive* archive = nullptr;
    HSArchive handle = INVALID_ARCHIVE_HANDLE;
    MemoryBuffer storage = {};
    System_SFile::BlockEntry entry = {};

    Fixture()
    {
        const std::vector<uint8_t> data = TesralBench::WordText(kSize);
        table.assign(kSectors + 1, 0);
        // The first sector starts right behind the table. The table has one entry more than there
        // are sectors, so its size is 4097 * 4 = 16388 bytes, and the last entry marks the end of
        // the data.
        table[0] = (kSectors + 1) * 4;
        stored.resize(table[0]);
        const System_SComp::MethodPair zlib = {System_SComp::kTypeZlib, 0};
        std::vector<uint8_t> unit(kSector);
        for (uint32_t i = 0; i < kSectors; ++i) {
            // Goes in as the room in the unit buffer and is used afterwards as the number of bytes
            // to store, so it has to be set again for each sector.
            uint32_t length = kSector;
            bool checksum = false;
            System_SComp::Compress(unit.data(), &length, &checksum,
                                   data.data() + size_t(i) * kSector, kSector, 1, &zlib);
            stored.insert(stored.end(), unit.begin(), unit.begin() + length);
            // The end of this sector is also the start of the next, so a stored length is the
            // difference of two neighbouring entries.
            table[i + 1] = uint32_t(stored.size());
        }
        // The table can be copied to the front only now, when all offsets are known; the space for
        // it was set aside before the first sector was appended.
        memcpy(stored.data(), table.data(), table.size() * 4);

        archive = new System_SFile::Archive();
        handle = ClaimArchiveHandle(archive, "bench", "bench.tsr");
        archive->m_sectorSize = kSector;
        storage.size = uint32_t(stored.size());
        // Taken after the last insert, because a growing vector may move its bytes and leave this
        // pointer dangling.
        storage.data = stored.data();
        StackedHandleRef storageRef;
        OpenMemoryFile(&storageRef, &storage);
        archive->m_storageHandle = storageRef.Get();
        // The archive keeps a plain pointer, so it takes a reference of its own; storageRef gives
        // up its reference when the constructor ends.
        StackedHandle::AddRef(archive->m_storageHandle);
        entry.offset = 0;
        entry.size = kSize;
        // Counts the table as well as the sectors, as the entry's offset of 0 points at the table.
        entry.sizealloc = int64_t(stored.size());
        entry.flags = System_SFile::TSR_FILE_EXISTS | TSR_COMPRESSED_SCOMP;
    }
};

Fixture& GetFixture()
{
    // Made on first use and never deleted, so the archive and its storage stay valid for every
    // benchmark in the process.
    static Fixture* fixture = new Fixture();
    return *fixture;
}

// Opens the member afresh on each call, so the cost of opening is part of the measured time, then
// reads it front to back. A read that returns less than the 1 MiB asked for counts as a failure.
bool ReadOurs(std::vector<uint8_t>* out)
{
    Fixture& f = GetFixture();
    OpenRequest request;
    request.name = "bench\\member.bin";
    request.block = &f.entry;
    request.blockIndex = 0;
    StackedHandleRef member;
    if (!OpenStackedHandle(&member, STACK_TSR, f.archive, request))
        return false;
    for (uint32_t at = 0; at < kSize; at += kRead) {
        uint32_t amount = kRead;
        if (!StackedRead(&member, out->data() + at, at, &amount) || amount != kRead)
            return false;
    }
    return true;
}

bool ReadZlib(std::vector<uint8_t>* out)
{
    Fixture& f = GetFixture();
    for (uint32_t i = 0; i < kSectors; ++i) {
        uLongf length = kSector;
        const uint32_t start = f.table[i];
        const uint32_t stored = f.table[i + 1] - start;
        // A sector stored at its full size was not compressed and is copied as it is. A shorter
        // one has one byte in front of the zlib stream, so the stream starts at start + 1 and is
        // stored - 1 bytes long.
        if (stored == kSector)
            memcpy(out->data() + size_t(i) * kSector, f.stored.data() + start, kSector);
        else if (uncompress(out->data() + size_t(i) * kSector, &length, f.stored.data() + start + 1,
                            stored - 1) != Z_OK)
            return false;
    }
    return true;
}

void BM_MemberLayerRead(benchmark::State& state)
{
    std::vector<uint8_t> out(kSize);
    GetFixture(); // the member is packed outside the timing
    for (auto _ : state)
        if (!ReadOurs(&out))
            state.SkipWithError("member read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_MemberLayerRead)->Unit(benchmark::kMillisecond);

void BM_MemberLayerRead_Zlib(benchmark::State& state)
{
    std::vector<uint8_t> out(kSize);
    for (auto _ : state)
        if (!ReadZlib(&out))
            state.SkipWithError("zlib failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kSize);
}
BENCHMARK(BM_MemberLayerRead_Zlib)->Unit(benchmark::kMillisecond);

void BM_MemberLayerRead_Ratio(benchmark::State& state)
{
    std::vector<uint8_t> ours(kSize);
    std::vector<uint8_t> theirs(kSize);
    for (auto _ : state) {
        const double speedup =
            TesralBench::MedianSpeedup([&] { ReadOurs(&ours); }, [&] { ReadZlib(&theirs); });
        // The timed calls drop their results, so the outputs are compared here, outside the
        // timing.
        if (ours != theirs)
            state.SkipWithError("the member layer read other bytes than zlib");
        state.counters["zlib_time_over_ours"] = speedup;
    }
}
BENCHMARK(BM_MemberLayerRead_Ratio)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
