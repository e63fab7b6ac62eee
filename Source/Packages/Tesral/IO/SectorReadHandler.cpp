// Sectored reading of archive members: the sector and checksum tables, loaded and checked at the
// first read, and the per-sector decrypt, check and decompress steps.
//
// An aligned run of sectors is read once into the tail of the caller's buffer and decoded from the
// front, so that each sector's output ends before the stored bytes still to be decoded; a partial
// first or last sector goes through a one-sector cache. The table checks make every stored range
// lie inside the member's stored bytes and every sector's stored length at most its logical
// length, which is what keeps the in-place decoding inside the caller's buffer.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Packages/Tesral/Format/TsrFormat.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Memory/Memory.h"

namespace System_Tesral {

using Kestrave::Tesral::SFILE_ERROR_FILE_INVALID;
using Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR;
using Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETER;

namespace {

// The size passed in is the room in the output and comes back as the number of bytes produced. A
// sector that decodes without error but to a different length is refused too, because
// ReadAndDecompressData counts on each sector filling its exact logical length.
bool DecompressSComp(uint8_t* output, uint32_t logicalLength, uint8_t* stored,
                     uint32_t storedLength)
{
    uint32_t size = logicalLength;
    return System_SComp::Decompress(output, &size, stored, storedLength) && size == logicalLength;
}

// The explode step has no overlap handling of its own: input that the output would overwrite
// before it is decoded is decoded from a copy.
bool DecompressPKWare(uint8_t* output, uint32_t logicalLength, uint8_t* stored,
                      uint32_t storedLength)
{
    // Equal lengths mean the sector was stored as it is, so it is copied rather than decoded. The
    // copy has to be memmove: the stored bytes sit in the tail of the same buffer and may overlap
    // the output, or be the very same range.
    if (storedLength == logicalLength) {
        memmove(output, stored, storedLength);
        return true;
    }
    uint32_t size = logicalLength;
    // Two half-open ranges overlap when each begins before the other ends. A 4096-byte sector
    // stored in 3000 bytes at the tail of its own buffer runs from 1096 to 4096, inside the output
    // range 0 to 4096, and so takes the copying path.
    const bool overlaps = output < stored + storedLength && stored < output + logicalLength;
    bool decoded;
    if (overlaps) {
        std::vector<uint8_t> copy(stored, stored + storedLength);
        decoded = System_SComp::ExplodePKWare(output, &size, copy.data(), storedLength);
    } else {
        decoded = System_SComp::ExplodePKWare(output, &size, stored, storedLength);
    }
    return decoded && size == logicalLength;
}

// Works on whole 32-bit words in place, so a tail of one to three bytes stays as stored: of 10
// bytes, 8 are decrypted. Each sector has its own key, the file key plus the sector number, which
// lets sectors be decoded in any order. The constant result only serves the && chains below.
bool Decrypt(SectorReadHandler* handler, uint8_t* stored, uint32_t storedLength, uint32_t sector)
{
    Kestrave::Tesral::DecryptBlock(stored, storedLength & ~3u, handler->fileKey + sector);
    return true;
}

// The checksum covers the stored bytes after decryption and before decompression, so Check must
// run between those two steps. It reads checksumTable without a null test; the two transforms that
// call it are installed only once that table is loaded.
bool Check(SectorReadHandler* handler, const uint8_t* stored, uint32_t storedLength,
           uint32_t sector)
{
    const uint32_t expected = handler->checksumTable[sector];
    // A zero entry means that no checksum was recorded for this sector, and it passes unchecked.
    if (expected == 0)
        return true;
    // The sum is seeded with 0, not with zlib's usual start value of 1, so a sector of nothing but
    // zero bytes sums to 0. As 0 is taken to mean no checksum, such a result is compared as
    // 0xFFFFFFFF instead.
    uint32_t computed = uint32_t(adler32(0, stored, storedLength));
    if (computed == 0)
        computed = 0xFFFFFFFF;
    return computed == expected;
}

// The four transforms share one signature so that ProcessSectors can call whichever is installed.
// The constructor picks between this one and DecryptDecompress, and InitializeChecksumTable later
// swaps in the checking counterpart.
bool DecompressOnly(SectorReadHandler* handler, uint8_t* stored, uint8_t* output,
                    uint32_t storedLength, uint32_t logicalLength, uint32_t)
{
    return handler->decompress(output, logicalLength, stored, storedLength);
}

bool DecryptDecompress(SectorReadHandler* handler, uint8_t* stored, uint8_t* output,
                       uint32_t storedLength, uint32_t logicalLength, uint32_t sector)
{
    return Decrypt(handler, stored, storedLength, sector) &&
           handler->decompress(output, logicalLength, stored, storedLength);
}

bool CheckDecompress(SectorReadHandler* handler, uint8_t* stored, uint8_t* output,
                     uint32_t storedLength, uint32_t logicalLength, uint32_t sector)
{
    return Check(handler, stored, storedLength, sector) &&
           handler->decompress(output, logicalLength, stored, storedLength);
}

// The order is fixed: the checksum is taken over decrypted bytes, and decompression may overwrite
// the stored bytes, after which they could no longer be checked.
bool DecryptCheckDecompress(SectorReadHandler* handler, uint8_t* stored, uint8_t* output,
                            uint32_t storedLength, uint32_t logicalLength, uint32_t sector)
{
    return Decrypt(handler, stored, storedLength, sector) &&
           Check(handler, stored, storedLength, sector) &&
           handler->decompress(output, logicalLength, stored, storedLength);
}

bool IsEncrypted(const StackedHandle* handle)
{
    return (handle->block.flags & kBlockEncryptionMask) != 0;
}

void ReportNoMemory(const char* where, uint64_t bytes)
{
    ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - out of memory for %llu bytes", where,
                      (unsigned long long)bytes);
}

} // namespace

// Rounds up without adding to the size first, so a size near the top of the range cannot overflow.
// With 4096-byte sectors, 4096 bytes give 1 sector and 4097 give 2. An empty member, or a sector
// size of zero, counts as one sector.
uint64_t CountSectors(int64_t logicalSize, uint32_t sectorSize)
{
    if (logicalSize <= 0 || sectorSize == 0)
        return 1;
    return (uint64_t(logicalSize) - 1) / sectorSize + 1;
}

// Decides where the sector table lives and which decode steps apply, without reading anything. A
// sectored member gets the hook that loads its tables at the first read; a single-sector member
// has its table built here.
SectorReadHandler::SectorReadHandler(StackedHandle* owner) : TesralReadHandler(owner)
{
    const System_SFile::BlockEntry& block = handle->block;
    sectorSize = handle->archivePtr != nullptr ? handle->archivePtr->m_sectorSize : 4096;
    // The room was sized when the handle was made; a delta member's patch data may need a larger
    // table than the listed file did, which then goes on the heap.
    const uint64_t tableBytes = (CountSectors(block.size, sectorSize) + 2) * sizeof(uint32_t);
    // Mode 1 means the table must still be allocated on the heap, mode 2 that it lies in the
    // handle's own allocation. InitializeSectorTable turns 1 into 0 once it owns a heap block, and
    // 0 is the mode in which the destructor frees the table.
    tableMode = GetSectorTableRoom(handle) < tableBytes ? 1 : 2;
    if (block.flags & TSR_FILE_SINGLESECTOR) {
        tableMode = 2;
        sectorCount = 1;
        sectorTable =
            static_cast<uint32_t*>(GetTsrHandleRecordPreallocPart(handle, kPartSectorTable));
        // The whole member is treated as one sector, so the general sector arithmetic works
        // unchanged: sector 0 starts at 0 and LogicalLength(0) is the member's size.
        sectorSize = uint32_t(std::clamp<int64_t>(block.size, 0, UINT32_MAX));
        if (sectorTable != nullptr && GetSectorTableRoom(handle) >= 2 * sizeof(uint32_t)) {
            // These two entries stand in for a stored table: the data starts at stored offset 0
            // and ends at the stored size. They do not pass through ValidateSectorTable, so
            // ReadAndDecompressData compares the lengths again before it reads.
            sectorTable[0] = 0;
            sectorTable[1] = uint32_t(std::clamp<int64_t>(block.sizealloc, 0, UINT32_MAX));
        }
    } else {
        if (tableMode == 2)
            sectorTable =
                static_cast<uint32_t*>(GetTsrHandleRecordPreallocPart(handle, kPartSectorTable));
        handle->readHook = InitializeAndReadHook;
    }
    if (IsEncrypted(handle)) {
        // The key depends on the member's name, offset, size and flags, so those must already be
        // final in the handle when this handler is constructed.
        fileKey = Kestrave::Tesral::GetFileKey(handle->name, uint64_t(block.offset),
                                               uint32_t(block.size), block.flags);
        transform = DecryptDecompress;
    } else {
        transform = DecompressOnly;
    }
    decompress = (block.flags & kBlockCompressionMask) == TSR_COMPRESSED_SCOMP ? DecompressSComp
                                                                               : DecompressPKWare;
}

SectorReadHandler::~SectorReadHandler()
{
    // In the other modes the pointer is either still null or points into the handle's own
    // allocation, which must not be passed to free.
    if (tableMode == 0)
        free(sectorTable);
    free(checksumTable);
    if (sectorCache != nullptr) {
        free(sectorCache->data);
        free(sectorCache);
    }
}

// Full sector size except for the last sector, which gets what remains, and 0 past the end. A
// 10000-byte member with 4096-byte sectors gives 4096, 4096 and 1808. The start is computed in 64
// bits because sector times size can exceed 32.
uint32_t SectorReadHandler::LogicalLength(uint32_t sector) const
{
    const uint64_t start = uint64_t(sector) * sectorSize;
    const uint64_t size = uint64_t(std::max<int64_t>(handle->block.size, 0));
    return start >= size ? 0 : uint32_t(std::min<uint64_t>(sectorSize, size - start));
}

// The format must agree with fourValues: after the function name it takes four %u when that is
// true and three when it is false, in which case d is ignored. The entry's offset, stored size,
// size, flags and patch value follow in both cases.
void SectorReadHandler::PushEntryError(int32_t code, const char* format, const char* where,
                                       uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                                       bool fourValues)
{
    const System_SFile::BlockEntry& block = handle->block;
    if (fourValues)
        ReportErrorFormat(code, format, where, a, b, c, d, (long long)block.offset,
                          (unsigned long long)block.sizealloc, (unsigned long long)block.size,
                          block.flags, int32_t(block.patch));
    else
        ReportErrorFormat(code, format, where, a, b, c, (long long)block.offset,
                          (unsigned long long)block.sizealloc, (unsigned long long)block.size,
                          block.flags, int32_t(block.patch));
}

// Entry i is the stored offset at which sector i begins, and entry sectorCount is where the last
// one ends. Offsets must rise strictly, so an empty sector is refused. The first bad entry is
// reported with its predecessor and ends the check.
bool SectorReadHandler::ValidateSectorTable()
{
    const uint64_t stored = uint64_t(std::max<int64_t>(handle->block.sizealloc, 0));
    const uint64_t tableBytes = (uint64_t(sectorCount) + 1) * 4;
    // The first sector's data follows the table directly, so entry 0 also tells how long the table
    // is. Three sectors need four entries, 16 bytes; a first entry of 20 or more means that a
    // fifth word, the end of the checksum block, is present.
    const bool hasChecksumEntry = sectorTable[0] >= uint64_t(sectorCount) * 4 + 8;
    for (uint32_t i = 0; i <= sectorCount; ++i) {
        bool valid;
        uint32_t previous = i == 0 ? 0 : sectorTable[i - 1];
        if (i == 0)
            valid = sectorTable[0] >= tableBytes && sectorTable[0] <= stored;
        else
            valid = sectorTable[i] > previous && sectorTable[i] <= stored &&
                    sectorTable[i] - previous <= LogicalLength(i - 1);
        // The extra word is looked at just once, with the last regular entry. It may equal that
        // entry, which means an empty checksum block.
        if (valid && i == sectorCount && hasChecksumEntry)
            valid = sectorTable[i + 1] >= sectorTable[i] && sectorTable[i + 1] <= stored;
        if (!valid) {
            PushEntryError(SFILE_ERROR_FILE_IO_ERROR,
                           "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
                           "ValidateSectorTable", i, sectorTable[i], previous, 0, false);
            return false;
        }
    }
    return true;
}

// Loads, decrypts and validates the table under the mutex. A handle whose hook is already
// ReadDataHook has finished its set-up and is left alone.
bool SectorReadHandler::InitializeSectorTable()
{
    Kestrave::Lock::AutoLock lock(mutex);
    if (handle->readHook == ReadDataHook)
        return true;
    // Both values stay in 64 bits until the check below has shown that (count + 2) * 4 fits in 32
    // bits.
    const uint64_t count = CountSectors(handle->block.size, sectorSize);
    const uint64_t stored = uint64_t(std::max<int64_t>(handle->block.sizealloc, 0));
    // A table that does not fit in the stored bytes cannot be valid; nothing is allocated for it.
    if (count > UINT32_MAX / 4 - 2 || (count + 1) * 4 > stored) {
        ReportErrorFormat(
            SFILE_ERROR_FILE_IO_ERROR, "%s - fail to validate %u %u %u entry: %lld %llu %llu %u %d",
            "ValidateSectorTable", 0u, 0u, 0u, (long long)handle->block.offset,
            (unsigned long long)handle->block.sizealloc, (unsigned long long)handle->block.size,
            handle->block.flags, int32_t(handle->block.patch));
        return false;
    }
    sectorCount = uint32_t(count);
    // Changing the mode right after the allocation does two things: the destructor will free the
    // block, and a later attempt after a failed read reuses it instead of allocating another.
    if (tableMode == 1) {
        sectorTable = static_cast<uint32_t*>(calloc(count + 2, sizeof(uint32_t)));
        if (sectorTable == nullptr) {
            ReportNoMemory("InitializeSectorTable", (count + 2) * sizeof(uint32_t));
            return false;
        }
        tableMode = 0;
    }
    // The last word is the checksum end only when entry 0 says the table has it; a member whose
    // stored bytes end right after a shorter table is read without it.
    const uint32_t wanted = uint32_t((count + 2) * 4);
    // The check above guarantees count + 1 words. For three sectors 20 bytes are wanted, but a
    // member with only 16 stored bytes gets a read of 16.
    const uint32_t readable = uint32_t(std::min<uint64_t>(wanted, stored));
    sectorTable[count + 1] = 0;
    if (!PerformRead(sectorTable, 0, readable)) {
        const bool streamed = IsStorageStreamed();
        ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR,
                          "%s - fail to read sector table of size:%u, streaming:%d",
                          "InitializeSectorTable", wanted, int32_t(streamed));
        // A failed read goes on only for streamed storage and only if the error handler reports
        // success. The table is then decrypted and validated like one that was read normally.
        if (!streamed || handle->errorHandler == nullptr ||
            !handle->errorHandler->HandleInitSectorTableError(handle, sectorTable, 0, readable))
            return false;
    }
    // Sector 0 uses fileKey itself, so the table takes the key just before it.
    if (IsEncrypted(handle))
        Kestrave::Tesral::DecryptBlock(sectorTable, wanted, fileKey - 1);
    // Decryption runs over the full wanted length, including a last word that was not read in
    // full. It is cleared again so that no leftover value passes for a checksum end.
    if (readable < wanted)
        sectorTable[count + 1] = 0;
    return ValidateSectorTable();
}

// Needs a validated sector table, since that gives the position and length of the checksum block.
// Returning true without a table is normal: the member has no checksums and the transform stays as
// the constructor chose it.
bool SectorReadHandler::InitializeChecksumTable()
{
    if (sectorTable[0] < uint64_t(sectorCount) * 4 + 8)
        return true;
    const uint32_t start = sectorTable[sectorCount];
    const uint32_t length = sectorTable[sectorCount + 1] - start;
    if (length == 0)
        return true;
    // One 32-bit checksum per sector, 12 bytes for three sectors. The stored block may be
    // compressed but not longer than this, because it is read into the same buffer it is expanded
    // in.
    const uint32_t room = sectorCount * 4;
    // This is the one failure an error handler can wave through, which leaves the member readable
    // without checksums. After the failures further down the handler is told, but the result is
    // false whatever it answers.
    if (length > room) {
        ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - fail to validate checksum %u %u",
                          "InitializeChecksumTable", length, room);
        if (handle->errorHandler == nullptr ||
            !handle->errorHandler->HandleReadChecksumError(handle))
            return false;
        return true;
    }
    auto* table = static_cast<uint32_t*>(calloc(sectorCount, sizeof(uint32_t)));
    if (table == nullptr) {
        ReportNoMemory("InitializeChecksumTable", room);
        return false;
    }
    if (!PerformRead(table, start, length)) {
        free(table);
        ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - fail to read checksum %u %u",
                          "InitializeChecksumTable", start, length);
        if (handle->errorHandler != nullptr)
            handle->errorHandler->HandleReadChecksumError(handle);
        return false;
    }
    uint32_t size = room;
    // Input and output are the same buffer here. The size must come back as exactly one word per
    // sector, otherwise Check could compare against entries that were not filled.
    if (!System_SComp::Decompress(table, &size, table, length) || size != room) {
        free(table);
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID, "%s - fail to decompress checksum %u",
                          "InitializeChecksumTable", length);
        if (handle->errorHandler != nullptr)
            handle->errorHandler->HandleReadChecksumError(handle);
        return false;
    }
    // The table and the checking transform are installed together, after the last step that can
    // fail, so a failed load leaves the earlier transform in place.
    checksumTable = table;
    transform = IsEncrypted(handle) ? DecryptCheckDecompress : CheckDecompress;
    return true;
}

// Loads the sector table first and the checksum table second, because the first tells where the
// second lies. With streaming set, it returns false when a range it needs is not local yet, before
// trying to read that range.
bool SectorReadHandler::InitializeSectorData(bool streaming)
{
    const StreamingSeam& seam = GetStreamingSeam();
    StackedHandle* storage = source.Get();
    Kestrave::File::StreamRecord* stream = storage != nullptr ? storage->stream : nullptr;
    const uint32_t chunk =
        handle->archivePtr != nullptr ? handle->archivePtr->m_rawChunkMD5Size : 0;
    // Offsets are relative to the member's stored bytes, so baseOffset is added to reach the
    // position in the storage. Empty ranges, and storage without a stream record, count as local.
    auto local = [&](int64_t offset, int64_t length) {
        return length <= 0 || stream == nullptr ||
               seam.isRangeLocal(stream, baseOffset + offset, length);
    };
    // The digests of the raw chunks, 16 bytes each, start right after the stored bytes. With
    // 4096-byte chunks, a range of 5000 bytes from 0 needs two digests, 32 bytes from the start of
    // the run. A chunk size of 0 means there are none to wait for.
    auto md5Local = [&](int64_t start, int64_t length) {
        if (chunk == 0 || length <= 0)
            return true;
        const int64_t md5Run = handle->block.sizealloc;
        return local(md5Run + 16 * (start / chunk), 16 * ((length - 1) / chunk + 1));
    };
    if (streaming) {
        const int64_t tableBytes = (int64_t(CountSectors(handle->block.size, sectorSize)) + 2) * 4;
        if (!local(0, tableBytes) || !md5Local(0, tableBytes))
            return false;
    }
    if (!InitializeSectorTable())
        return false;
    // The place of the checksum block is known only from the loaded table, so it needs a second
    // locality test. Returning here keeps the old hook, and a later call starts the set-up again.
    if (streaming && sectorTable[0] >= uint64_t(sectorCount) * 4 + 8) {
        const int64_t start = sectorTable[sectorCount];
        const int64_t length = int64_t(sectorTable[sectorCount + 1]) - start;
        if (!local(start, length) || !md5Local(start, length))
            return false;
    }
    if (!InitializeChecksumTable())
        return false;
    // Set last, so that a failure in either table leaves the initializing hook in place and the
    // next read tries again.
    handle->readHook = ReadDataHook;
    return true;
}

// Needs the stored bytes of sectors first to last as one contiguous run, with room in the output
// for their full logical length. It must go from the front: a later sector's output may cover
// stored bytes of an earlier one.
bool SectorReadHandler::ProcessSectors(uint8_t* output, uint8_t* stored, uint32_t first,
                                       uint32_t last)
{
    for (uint32_t sector = first; sector <= last; ++sector) {
        const uint32_t storedLength = sectorTable[sector + 1] - sectorTable[sector];
        const uint32_t logicalLength = LogicalLength(sector);
        // Table entries count from the start of the member, while the buffer begins at the first
        // sector's entry, so that entry is subtracted.
        uint8_t* in = stored + (sectorTable[sector] - sectorTable[first]);
        uint8_t* out = output + uint64_t(sector - first) * sectorSize;
        if (transform(this, in, out, storedLength, logicalLength, sector))
            continue;
        PushEntryError(SFILE_ERROR_FILE_INVALID,
                       "%s - transform error %u, %u %u entry: %lld %llu %llu %u %d",
                       "ProcessSectors", sector, storedLength, logicalLength, 0, false);
        // The error handler may accept a bad sector. Decoding then continues with the next one,
        // and the output of this sector stays as the failed transform left it.
        if (handle->errorHandler == nullptr || !handle->errorHandler->HandleTransformError(sector))
            return false;
    }
    return true;
}

// Reads whole sectors only: offset must be a sector start and length the exact sum of the logical
// lengths, above zero. ReadData answers empty reads itself, and ReadUnaligned cuts its requests to
// fit.
bool SectorReadHandler::ReadAndDecompressData(uint8_t* output, int64_t offset, uint32_t length)
{
    firstSector = uint32_t(offset / sectorSize);
    lastSector = uint32_t((offset + length - 1) / sectorSize);
    if (lastSector >= sectorCount)
        return false;
    const uint32_t storedStart = sectorTable[firstSector];
    const uint32_t storedRun = sectorTable[lastSector + 1] - storedStart;
    uint64_t logicalRun = 0;
    // The expansion test runs for each sector before any byte is read, so an impossible claim
    // costs no I/O.
    for (uint32_t sector = firstSector; sector <= lastSector; ++sector) {
        if (!UnitInflationBounded(sector))
            return false;
        logicalRun += LogicalLength(sector);
    }
    // A length that ends inside a sector is refused, as decoding would write past the buffer. The
    // second test keeps the tail position below from falling before the buffer, also for the
    // single-sector table.
    if (logicalRun != length || storedRun > logicalRun)
        return false;
    // Two 4096-byte sectors stored in 3000 and 2000 bytes make runs of 8192 and 5000, so the
    // stored bytes are placed at 3192. Sector 0 writes up to 4096, and the bytes of sector 1 start
    // at 6192, still untouched.
    uint8_t* stored = output + (logicalRun - storedRun);
    if (!PerformRead(stored, storedStart, storedRun)) {
        PushEntryError(SFILE_ERROR_FILE_IO_ERROR,
                       "%s - PerformRead error %u %u %u %u entry: %lld %llu %llu %u %d",
                       "ReadAndDecompressData", uint32_t(offset), storedStart, storedRun,
                       uint32_t(logicalRun), true);
        return false;
    }
    return ProcessSectors(output, stored, firstSector, lastSector);
}

bool SectorReadHandler::UnitInflationBounded(uint32_t sector)
{
    const uint32_t storedLength = sectorTable[sector + 1] - sectorTable[sector];
    if (System_SFile::InflatesWithinBound(storedLength, LogicalLength(sector)))
        return true;
    PushEntryError(SFILE_ERROR_FILE_INVALID,
                   "%s - sector %u of %u bytes cannot inflate to %u entry: %lld %llu %llu %u %d",
                   "ReadAndDecompressData", sector, storedLength, LogicalLength(sector), 0, false);
    return false;
}

// After success the cache holds the whole decoded sector, and callers copy from sectorCache->data.
// One sector is kept, so loading another replaces it.
bool SectorReadHandler::LoadCachedSector(uint32_t sector)
{
    if (sector >= sectorCount)
        return false;
    if (sectorCache != nullptr && sectorCache->index == int64_t(sector))
        return true;
    if (sectorCache == nullptr) {
        // The cache is sized by the unit's logical length, which its stored bytes must be able
        // to give: a claim beyond that is refused before anything is allocated for it (later
        // units are checked by the read itself).
        if (!UnitInflationBounded(sector))
            return false;
        // Sized for a full sector even if the first one loaded is the short last one, because the
        // same buffer serves other sectors later.
        const uint32_t bytes = std::max<uint32_t>(sectorSize, 1);
        auto* cache = static_cast<SectorCache*>(calloc(1, sizeof(SectorCache)));
        uint8_t* data = cache != nullptr ? static_cast<uint8_t*>(calloc(1, bytes)) : nullptr;
        if (data == nullptr) {
            free(cache);
            ReportNoMemory("LoadCachedSector", bytes);
            return false;
        }
        cache->data = data;
        cache->index = -1;
        sectorCache = cache;
    }
    // Marked empty before the read, which decodes in this very buffer. After a failure the old
    // contents are gone, and the index must not claim them.
    sectorCache->index = -1;
    if (!ReadAndDecompressData(sectorCache->data, int64_t(sector) * sectorSize,
                               LogicalLength(sector)))
        return false;
    sectorCache->index = sector;
    return true;
}

// Splits the range into a head from the cache, a middle of whole sectors decoded straight into the
// output, and a tail from the cache. With 4096-byte sectors, 10000 bytes from 1000 in a larger
// member become 3096 from sector 0, sector 1 in full, and 2808 from sector 2.
bool SectorReadHandler::ReadUnaligned(uint8_t* output, int64_t offset, uint32_t length)
{
    const int64_t end = offset + length;
    const int64_t size = handle->block.size;
    int64_t position = offset;
    if (position % sectorSize != 0) {
        const uint32_t sector = uint32_t(position / sectorSize);
        if (!LoadCachedSector(sector))
            return false;
        const uint32_t within = uint32_t(position % sectorSize);
        // The first bound covers a read that begins and ends inside one sector; it is then
        // complete after the head.
        const uint32_t count =
            uint32_t(std::min<int64_t>(end - position, int64_t(LogicalLength(sector)) - within));
        memcpy(output, sectorCache->data + within, count);
        position += count;
    }
    if (position >= end)
        return true;
    int64_t middle = end - position;
    // Position is now on a sector boundary. A short last sector that is wanted up to the member's
    // end is complete, so it stays in the middle; otherwise the partial sector is cut off and left
    // for the tail.
    if (end != size && end % sectorSize != 0)
        middle -= middle % sectorSize;
    if (middle > 0) {
        if (!ReadAndDecompressData(output + (position - offset), position, uint32_t(middle)))
            return false;
        position += middle;
    }
    if (position >= end)
        return true;
    const uint32_t sector = uint32_t(position / sectorSize);
    if (!LoadCachedSector(sector))
        return false;
    memcpy(output + (position - offset), sectorCache->data, size_t(end - position));
    return true;
}

// The direct path is taken when the range starts on a sector boundary and ends on one or at the
// member's end. A range outside the member or a missing table is handled like a failed read.
bool SectorReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* amount)
{
    const int64_t end = offset + *amount;
    bool result = false;
    if (sectorSize != 0 && sectorTable != nullptr && offset >= 0 && end <= handle->block.size) {
        if (*amount == 0)
            return true;
        auto* output = static_cast<uint8_t*>(buffer);
        const bool aligned =
            offset % sectorSize == 0 && (end == handle->block.size || end % sectorSize == 0);
        result = aligned ? ReadAndDecompressData(output, offset, *amount)
                         : ReadUnaligned(output, offset, *amount);
    }
    if (result)
        return true;
    // For streamed storage the failure is returned without a report. Otherwise the error handler
    // gets the caller's buffer and range, and its success counts as a successful read.
    if (IsStorageStreamed())
        return false;
    if (handle->errorHandler != nullptr &&
        handle->errorHandler->HandleNonStreamableFileError(handle, buffer, offset, *amount))
        return true;
    ReportErrorFormat(SFILE_ERROR_INVALID_PARAMETER,
                      "%s - fail to repair non-streamed file offset %lld amount %d", "ReadData",
                      (long long)offset, int32_t(*amount));
    return false;
}

// Serves reads until the tables are loaded. It initializes without the streaming locality tests,
// and an error is reported whether the set-up or the read failed.
bool SectorReadHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* amount)
{
    if (InitializeSectorData(false) && ReadData(buffer, offset, amount))
        return true;
    ReportErrorFormat(SFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d",
                      "InitializeAndRead", (long long)offset, int32_t(*amount));
    return false;
}

// Turns a logical range into the range of stored bytes that holds it. A start at or past the end
// gives an empty span at the stored size, and a request for the whole member gives the stored
// bytes in full; neither needs the sector table.
bool SectorReadHandler::GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool streaming)
{
    const int64_t size = handle->block.size;
    if (*offset >= size) {
        *offset = handle->block.sizealloc;
        *length = 0;
        return true;
    }
    if (*offset == 0 && int64_t(*length) >= size) {
        *length = uint32_t(handle->block.sizealloc);
        return true;
    }
    if (handle->readHook == InitializeAndReadHook && !InitializeSectorData(streaming)) {
        ReportErrorFormat(SFILE_ERROR_INVALID_PARAMETER,
                          "%s - fail to initialize sector table for read offset %lld amount %d",
                          "GetPhysicalAddressSpan", (long long)*offset, int32_t(*length));
        return false;
    }
    // One compressed unit can only be decoded from its beginning, so any part of it needs all the
    // stored bytes.
    if (handle->block.flags & TSR_FILE_SINGLESECTOR) {
        *offset = 0;
        *length = uint32_t(handle->block.sizealloc);
        return true;
    }
    const int64_t start = *offset;
    // The clamp keeps the lookup inside the table when the request runs past the end. With 10000
    // bytes in three 4096-byte sectors, 9000 bytes from 5000 give sector 3, cut to 2, and the span
    // runs from entry 1 to entry 3.
    const uint64_t endSector =
        std::min<uint64_t>(uint64_t(start + *length) / sectorSize, sectorCount - 1);
    *offset = sectorTable[start / sectorSize];
    *length = uint32_t(sectorTable[endSector + 1] - *offset);
    // The offset is so far relative to this member. The source handle gets the span as a request
    // of its own, and its answer replaces both values.
    StackParms parms = {};
    parms.op = kOpGetPhysicalAddressSpan;
    parms.handle = source.Get();
    parms.offset = *offset;
    parms.amount = *length;
    parms.flags = streaming ? 1 : 0;
    if (!SendHandleRequest(source.Get(), &parms))
        return false;
    *offset = parms.offset;
    *length = parms.amount;
    return true;
}

} // namespace System_Tesral
