// The append cursor and the reservations of an archive being changed.
#include "Packages/Tesral/ArchiveObject/Reservation.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "Packages/Tesral/ArchiveObject/BlockEntries.h"
#include "System/Debug/Assert.h"

namespace System_SFile {

namespace {

// Ceilings that ReserveSpace applies to data and tables together: just under 2^48 bytes, or just
// under 2^32 for a version 0 header.
constexpr uint64_t kLimitClassic = 0xFFFFFFFEFFFFull;
constexpr uint64_t kLimitVersion0 = 0xFFFEFFFFull;

} // namespace

// Adds 16 bytes of MD5 for each chunk begun: 10000 bytes in chunks of 4096 make three chunks, so
// 10000 + 2 * 16 + 16 = 10048. A size of 0 has no chunk and returns early, since size - 1 would
// wrap.
uint64_t ChunkedSize(uint64_t size, uint32_t chunk)
{
    if (chunk == 0 || size == 0)
        return size;
    return size + (size - 1) / chunk * 16 + 16;
}

namespace {

int64_t ChunkedStored(const Archive* archive, const BlockEntry& block)
{
    // A negative stored size counts as 0, so it cannot turn into a huge unsigned value.
    const int64_t stored = block.sizealloc;
    return int64_t(ChunkedSize(uint64_t(stored > 0 ? stored : 0), archive->m_rawChunkMD5Size));
}

// Blocks a live hash entry names.
std::vector<bool> NamedBlocks(const Archive* archive)
{
    // Sized by the classic table, so it is empty when that table is, and callers counting blocks
    // by the BET must test the index first. Hash entries whose index lies past the table name no
    // block.
    std::vector<bool> named(archive->m_blockTable.size(), false);
    for (const HashEntry& entry : archive->m_hashTable)
        if (entry.blockIndex < named.size())
            named[entry.blockIndex] = true;
    return named;
}

// Whether a block's stored bytes belong to a member: it holds a file, or an entry still names it.
bool OwnsSpace(const BlockEntry& block, bool named)
{
    return ((block.flags & TSR_FILE_EXISTS) || named) && block.offset >= 0 && block.sizealloc > 0;
}

void EraseFree(Archive* archive, std::map<int64_t, int64_t>::iterator span)
{
    // The two maps mirror each other. Several spans can share a length, so the one with this start
    // is looked for among them, and before the erase below invalidates the iterator that length
    // and start are read from.
    const auto [first, last] = archive->m_freeBySize.equal_range(span->second - span->first);
    for (auto it = first; it != last; ++it)
        if (it->second == span->first) {
            archive->m_freeBySize.erase(it);
            break;
        }
    archive->m_freeSpans.erase(span);
}

// Lists [start, end) as free, merged with its neighbours; free space that reaches the cursor
// moves the cursor back instead.
void InsertFree(Archive* archive, int64_t start, int64_t end)
{
    if (start >= end)
        return;
    std::map<int64_t, int64_t>& spans = archive->m_freeSpans;
    auto next = spans.lower_bound(start);
    if (next != spans.begin()) {
        auto previous = std::prev(next);
        // Spans that merely touch merge too: with [100, 200) and [300, 400) free, adding [200,
        // 300) leaves the single span [100, 400).
        if (previous->second >= start) {
            start = previous->first;
            end = std::max(end, previous->second);
            EraseFree(archive, previous);
        }
    }
    next = spans.lower_bound(start);
    while (next != spans.end() && next->first <= end) {
        end = std::max(end, next->second);
        // The iterator steps on before its old element is erased, which would invalidate it.
        auto merged = next++;
        EraseFree(archive, merged);
    }
    // No listed span ends at the cursor: with the cursor at 400, freeing [300, 400) sets it to 300
    // and lists nothing. A span that starts past the cursor never raises it.
    if (end >= archive->m_appendCursor) {
        archive->m_appendCursor = std::min(archive->m_appendCursor, start);
        return;
    }
    spans.emplace(start, end);
    archive->m_freeBySize.emplace(end - start, start);
}

// The lower part of the smallest free span that takes size bytes; -1 when none does.
int64_t TakeFree(Archive* archive, int64_t size)
{
    if (size <= 0 || archive->m_placeAtEnd)
        return -1;
    // Ordered by length, so the first span of at least size bytes is the tightest fit.
    const auto fit = archive->m_freeBySize.lower_bound(size);
    if (fit == archive->m_freeBySize.end())
        return -1;
    const int64_t start = fit->second;
    const auto span = archive->m_freeSpans.find(start);
    const int64_t end = span->second;
    EraseFree(archive, span);
    // Taking 30 bytes from [100, 150) returns 100 and lists [130, 150) again. The rest needs no
    // merging, as the whole span already stood apart from its neighbours.
    if (start + size < end) {
        archive->m_freeSpans.emplace(start + size, end);
        archive->m_freeBySize.emplace(end - start - size, start + size);
    }
    return start;
}

// The free space again: everything from the header to the cursor that neither a block holding a
// file nor a protected span covers. Blocks that hold no file give their space up. With trim the
// free space that ends the data goes back to the cursor.
void RebuildFreeSpace(Archive* archive, bool trim)
{
    archive->m_freeSpans.clear();
    archive->m_freeBySize.clear();
    // The free lists serve only classic tables; ReserveSpace refuses an archive with a BET.
    if (archive->m_newBlockTable)
        return;
    std::vector<BlockEntry>& blocks = archive->m_blockTable;
    const std::vector<bool> named = NamedBlocks(archive);
    std::vector<std::pair<int64_t, int64_t>> owned = archive->m_protectedSpans;
    for (size_t i = 0; i < blocks.size(); ++i) {
        BlockEntry& block = blocks[i];
        if (OwnsSpace(block, named[i])) {
            const int64_t start = block.offset;
            owned.emplace_back(start, start + ChunkedStored(archive, block));
        } else if (block.offset >= 0 && !(block.flags & TSR_FILE_EXISTS) && !named[i]) {
            block.sizealloc = 0;
            block.size = 0;
        }
    }
    std::sort(owned.begin(), owned.end());
    const int64_t floor = archive->m_header.headerSize;
    // The first position not yet known to be covered, starting behind the header. With a 32-byte
    // header, owned spans [32, 100) and [150, 200) and the cursor at 300, [100, 150) is listed as
    // free and the cursor ends at 200.
    int64_t at = floor;
    for (const auto& [start, end] : owned) {
        if (start > at && at < archive->m_appendCursor)
            InsertFree(archive, at, std::min(start, archive->m_appendCursor));
        // Owned spans may overlap, as a protected span can cover a live block, so the position
        // must not step back for one that ends earlier.
        at = std::max(at, end);
    }
    if (trim && at < archive->m_appendCursor)
        archive->m_appendCursor = std::max(at, floor);
    else if (at < archive->m_appendCursor)
        InsertFree(archive, at, archive->m_appendCursor);
}

} // namespace

void ComputeAppendCursor(Archive* archive, uint32_t headerSize)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    // A cursor already computed is kept, because space may have been handed out from it since.
    if (archive->m_appendCursor >= 0)
        return;
    archive->m_outstandingReservation = 0;
    int64_t cursor = headerSize;
    const uint32_t count = GetBlockCount(archive);
    const std::vector<bool> named = NamedBlocks(archive);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry entry = GetBlockEntry(archive, i);
        if (OwnsSpace(entry, i < named.size() && named[i]) && entry.offset >= cursor)
            cursor = entry.offset + ChunkedStored(archive, entry);
    }
    archive->m_appendCursor = cursor;
    // The cursor must be set first, since the rebuild uses it as the upper edge of the free space.
    RebuildFreeSpace(archive, false);
}

// Only promises room and names no position. ReserveBlock and ReserveAppend later turn the promise
// into a place, and every promise still open counts against the limit here.
bool ReserveSpace(Archive* archive, int64_t size)
{
    if (size < 0 || archive->m_newBlockTable)
        return false;
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const uint64_t chunked = ChunkedSize(uint64_t(size), archive->m_rawChunkMD5Size);
    const uint64_t limit = archive->m_header.version == 0 ? kLimitVersion0 : kLimitClassic;
    const uint64_t used = 16ull * archive->m_hashTable.size() + 58ull * GetBlockCount(archive) +
                          262ull * archive->m_nameList.size() + uint64_t(archive->m_appendCursor) +
                          uint64_t(archive->m_outstandingReservation);
    // Testing used against the limit first keeps the subtraction from wrapping.
    if (used > limit || limit - used < chunked)
        return false;
    archive->m_outstandingReservation += int64_t(chunked);
    return true;
}

// Undoes ChunkedSize: it finds how many bytes of a stored span are MD5s. For span 10048 and chunk
// 4096, k is 2, so the MD5s take 48 bytes and the data 10000.
bool SplitChunkedSize(int64_t span, int64_t* md5Bytes, uint32_t chunk)
{
    *md5Bytes = 0;
    if (span < 1 || chunk < 1)
        return true;
    using Wide = unsigned __int128;
    // The product of span and chunk can exceed 64 bits, so the sum is done in 128.
    const Wide b = Wide(uint64_t(span));
    const Wide k = (b * chunk - 1) / (Wide(chunk) * (Wide(chunk) + 16));
    const Wide md5 = 16 + 16 * k;
    if (md5 >= b)
        return false;
    const uint64_t d = uint64_t(b - md5);
    // Some spans fit no data size: 4117 with chunk 4096 gives 32 MD5 bytes and 4085 data bytes,
    // which would be stored as 4101, so the answer is false.
    if (ChunkedSize(d, chunk) != uint64_t(span))
        return false;
    *md5Bytes = int64_t(md5);
    return true;
}

namespace {

// The archive's end follows the data placed, so that members written meanwhile can be opened.
void CoverCursor(Archive* archive)
{
    // The end only grows here, even after the cursor has moved back. The load and the store are
    // separate steps, so callers hold the reservation mutex.
    archive->m_archiveEnd.store(
        std::max(archive->m_archiveEnd.load(), archive->m_headerOffset + archive->m_appendCursor));
}

} // namespace

int64_t ReserveBlock(Archive* archive, int64_t size, bool reuseFree, bool raw)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    // Raw bytes are placed at the size given, without room for chunk MD5s.
    const int64_t chunked =
        raw ? size : int64_t(ChunkedSize(uint64_t(size), archive->m_rawChunkMD5Size));
    if (reuseFree) {
        const int64_t position = TakeFree(archive, chunked);
        if (position >= 0)
            return position;
    }
    const int64_t position = archive->m_appendCursor;
    archive->m_appendCursor += chunked;
    // The bytes move from the promise to the cursor, so the total that ReserveSpace checks stays
    // the same.
    archive->m_outstandingReservation -= chunked;
    CoverCursor(archive);
    return position;
}

void AddFreeBlock(Archive* archive, uint32_t blockIndex)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    if (blockIndex >= archive->m_blockTable.size())
        return;
    BlockEntry& block = archive->m_blockTable[blockIndex];
    // Taken before the block's sizes are cleared below, which would make it 0.
    const int64_t stored = ChunkedStored(archive, block);
    // Space the old tables still name cannot be taken before the commit: the next change finds
    // it free.
    if (block.offset >= 0 && stored > 0 &&
        !OverlapsProtected(archive, block.offset, block.offset + stored))
        InsertFree(archive, block.offset, block.offset + stored);
    // Cleared even when the space is protected: the block then no longer owns it, and the
    // protected span alone keeps it out of the free list.
    block.sizealloc = 0;
    block.size = 0;
}

void ProtectLiveBlocks(Archive* archive, int64_t floor)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    std::vector<std::pair<int64_t, int64_t>>& spans = archive->m_protectedSpans;
    spans.clear();
    const uint32_t count = GetBlockCount(archive);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry entry = GetBlockEntry(archive, i);
        const int64_t stored = ChunkedStored(archive, entry);
        if ((entry.flags & TSR_FILE_EXISTS) && entry.offset >= 0 && entry.offset < floor &&
            stored > 0)
            spans.emplace_back(entry.offset, entry.offset + stored);
    }
    // The tables the header names, wherever an earlier writer put them.
    const ArchiveHeader& header = archive->m_header;
    // Headers below version 3 get their table sizes from the counts: 16 bytes an entry, so 100
    // hash entries cover 1600 bytes.
    const bool sized = header.version >= 3;
    const auto table = [&](uint64_t position, uint64_t size) {
        if (position > 0 && size > 0 && position < uint64_t(floor))
            spans.emplace_back(int64_t(position), int64_t(position + size));
    };
    table(header.hashTablePos, sized ? header.hashTableSize : 16ull * header.hashTableCount);
    table(header.blockTablePos, sized ? header.blockTableSize : 16ull * header.blockTableCount);
    if (header.extBlockTablePos != 0)
        table(header.extBlockTablePos, 2ull * header.blockTableCount);
    table(header.hetPos, header.hetSize);
    table(header.betPos, header.betSize);
    // Overlapping spans merge, so that the spans' ends ascend with their starts.
    std::sort(spans.begin(), spans.end());
    // Merges in place, with kept counting the finished spans: [10, 20), [15, 40), [40, 50), [60,
    // 70) become [10, 50), [60, 70).
    size_t kept = 0;
    for (const auto& span : spans) {
        if (kept > 0 && span.first <= spans[kept - 1].second)
            spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
        else
            spans[kept++] = span;
    }
    spans.resize(kept);
    // Comes last because the rebuild reads the protected spans just made.
    RebuildFreeSpace(archive, false);
}

bool OverlapsProtected(const Archive* archive, int64_t start, int64_t end)
{
    const std::vector<std::pair<int64_t, int64_t>>& spans = archive->m_protectedSpans;
    if (start >= end || spans.empty())
        return false;
    // The last span that starts before end is the only one that can reach start.
    auto it = std::lower_bound(spans.begin(), spans.end(), std::make_pair(end, INT64_MIN));
    // Ends are exclusive: against a span [100, 200), the ranges [50, 100) and [200, 300) do not
    // overlap, while [199, 300) does.
    return it != spans.begin() && std::prev(it)->second > start;
}

void CollapseFreeBlocks(Archive* archive)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    // Works from the block table alone, so space reserved for a member whose block is not recorded
    // there yet would count as free.
    RebuildFreeSpace(archive, true);
}

void ShrinkReservation(Archive* archive, int64_t position, int64_t reserved, int64_t actual)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    // Both sizes are compared with their MD5s: position 1000, reserved 10000, actual 4000 and
    // chunk 4096 give end 11048 and used 5016, so [5016, 11048) is freed.
    const int64_t end = position + int64_t(ChunkedSize(uint64_t(reserved), chunk));
    const int64_t used = position + int64_t(ChunkedSize(uint64_t(actual), chunk));
    if (position >= 0 && used < end)
        InsertFree(archive, used, end);
}

int64_t ReserveAppend(Archive* archive, int64_t bound, int64_t promised)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    const int64_t chunked = int64_t(ChunkedSize(uint64_t(bound), chunk));
    // The promise is withdrawn whether the place comes from a free span or the cursor. It must be
    // the size given to ReserveSpace, which may differ from bound, or the running total drifts.
    archive->m_outstandingReservation -= int64_t(ChunkedSize(uint64_t(promised), chunk));
    const int64_t free = TakeFree(archive, chunked);
    if (free >= 0)
        return free;
    const int64_t position = archive->m_appendCursor;
    archive->m_appendCursor += chunked;
    CoverCursor(archive);
    return position;
}

} // namespace System_SFile
