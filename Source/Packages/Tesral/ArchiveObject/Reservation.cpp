// The append cursor and the reservations of an archive being changed.
#include "Packages/Tesral/ArchiveObject/Reservation.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "Packages/Tesral/ArchiveObject/BlockEntries.h"
#include "System/Debug/Assert.h"

namespace System_SFile {

namespace {

constexpr uint64_t kLimitClassic = 0xFFFFFFFEFFFFull;
constexpr uint64_t kLimitVersion0 = 0xFFFEFFFFull;

} // namespace

uint64_t ChunkedSize(uint64_t size, uint32_t chunk)
{
    if (chunk == 0 || size == 0)
        return size;
    return size + (size - 1) / chunk * 16 + 16;
}

void ComputeAppendCursor(Archive* archive, uint32_t headerSize)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    if (archive->m_appendCursor >= 0)
        return;
    archive->m_outstandingReservation = 0;
    int64_t cursor = headerSize;
    const uint32_t count = GetBlockCount(archive);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry entry = GetBlockEntry(archive, i);
        // A block without the exists flag that still owns bytes keeps them through the commit.
        const bool ownsSpace = (entry.flags & TSR_FILE_EXISTS) || entry.sizealloc > 0;
        if (ownsSpace && entry.offset >= cursor)
            cursor = entry.offset +
                     int64_t(ChunkedSize(uint64_t(entry.sizealloc), archive->m_rawChunkMD5Size));
    }
    archive->m_appendCursor = cursor;
    if (!archive->m_newBlockTable)
        CollapseFreeBlocks(archive);
}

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
    if (used > limit || limit - used < chunked)
        return false;
    archive->m_outstandingReservation += int64_t(chunked);
    return true;
}

bool SplitChunkedSize(int64_t span, int64_t* md5Bytes, uint32_t chunk)
{
    *md5Bytes = 0;
    if (span < 1 || chunk < 1)
        return true;
    using Wide = unsigned __int128;
    const Wide b = Wide(uint64_t(span));
    const Wide k = (b * chunk - 1) / (Wide(chunk) * (Wide(chunk) + 16));
    const Wide md5 = 16 + 16 * k;
    if (md5 >= b)
        return false;
    const uint64_t d = uint64_t(b - md5);
    if (ChunkedSize(d, chunk) != uint64_t(span))
        return false;
    *md5Bytes = int64_t(md5);
    return true;
}

namespace {

// The archive's end follows the data placed, so that members written meanwhile can be opened.
void CoverCursor(Archive* archive)
{
    archive->m_archiveEnd.store(
        std::max(archive->m_archiveEnd.load(), archive->m_headerOffset + archive->m_appendCursor));
}

int64_t ChunkedStored(const Archive* archive, const BlockEntry& block)
{
    const int64_t stored = block.sizealloc;
    return int64_t(ChunkedSize(uint64_t(stored > 0 ? stored : 0), archive->m_rawChunkMD5Size));
}

// A free block that takes size bytes (the lower part of it); -1 when none fits.
int64_t TakeFreeBlock(Archive* archive, int64_t size)
{
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    for (auto it = archive->m_freeBlocks.lower_bound(size); it != archive->m_freeBlocks.end();
         ++it) {
        const uint32_t index = it->second;
        if (index >= archive->m_blockTable.size()) {
            KESTRAVE_ASSERT_FAILED("blockIndex < m_blockTable.size()", "");
            return -1;
        }
        BlockEntry& block = archive->m_blockTable[index];
        const int64_t free = ChunkedStored(archive, block);
        if (OverlapsProtected(archive, block.offset, block.offset + size))
            continue;
        int64_t md5Bytes = 0;
        if (free == size) {
            archive->m_freeBlocks.erase(it);
            block.sizealloc = 0;
            return block.offset;
        }
        if (free > size && SplitChunkedSize(free - size, &md5Bytes, chunk)) {
            archive->m_freeBlocks.erase(it);
            const int64_t position = block.offset;
            block.offset += size;
            block.sizealloc = free - size - md5Bytes;
            archive->m_freeBlocks.emplace(free - size, index);
            return position;
        }
    }
    return -1;
}

} // namespace

int64_t ReserveBlock(Archive* archive, int64_t size, bool reuseFree, bool raw)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const int64_t chunked =
        raw ? size : int64_t(ChunkedSize(uint64_t(size), archive->m_rawChunkMD5Size));
    if (reuseFree && !archive->m_freeBlocks.empty()) {
        const int64_t position = TakeFreeBlock(archive, chunked);
        if (position >= 0)
            return position;
    }
    const int64_t position = archive->m_appendCursor;
    archive->m_appendCursor += chunked;
    archive->m_outstandingReservation -= chunked;
    CoverCursor(archive);
    return position;
}

void AddFreeBlock(Archive* archive, uint32_t blockIndex)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    if (blockIndex >= archive->m_blockTable.size())
        return;
    const BlockEntry& block = archive->m_blockTable[blockIndex];
    const int64_t stored = ChunkedStored(archive, block);
    // Space the old tables still name cannot be taken before the commit, which finds it free in
    // the block table again: listed now, every later reservation would step over it.
    if (block.sizealloc > 0 && !OverlapsProtected(archive, block.offset, block.offset + stored))
        archive->m_freeBlocks.emplace(stored, blockIndex);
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
    // Overlapping spans merge, so that the spans' ends ascend with their starts.
    std::sort(spans.begin(), spans.end());
    size_t kept = 0;
    for (const auto& span : spans) {
        if (kept > 0 && span.first <= spans[kept - 1].second)
            spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
        else
            spans[kept++] = span;
    }
    spans.resize(kept);
}

bool OverlapsProtected(const Archive* archive, int64_t start, int64_t end)
{
    const std::vector<std::pair<int64_t, int64_t>>& spans = archive->m_protectedSpans;
    if (start >= end || spans.empty())
        return false;
    // The last span that starts before end is the only one that can reach start.
    auto it = std::lower_bound(spans.begin(), spans.end(), std::make_pair(end, INT64_MIN));
    return it != spans.begin() && std::prev(it)->second > start;
}

void CollapseFreeBlocks(Archive* archive)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    std::vector<BlockEntry>& blocks = archive->m_blockTable;
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    std::vector<uint32_t> order(blocks.size());
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return blocks[a].offset < blocks[b].offset; });
    archive->m_freeBlocks.clear();
    const auto holdsFile = [&](uint32_t index) {
        return (blocks[index].flags & TSR_FILE_EXISTS) != 0 || blocks[index].offset < 0;
    };
    for (size_t i = 0; i < order.size();) {
        if (holdsFile(order[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        int64_t total = 0;
        while (end < order.size() && !holdsFile(order[end]))
            total += ChunkedStored(archive, blocks[order[end++]]);
        if (total == 0) {
            i = end;
            continue;
        }
        BlockEntry& first = blocks[order[i]];
        const int64_t start = first.offset;
        int64_t md5Bytes = 0;
        size_t used = i + 1;
        if (!SplitChunkedSize(total, &md5Bytes, chunk)) {
            if (end == i + 1) {
                KESTRAVE_ASSERT_FAILED("md5OK || collapseBlockIndex > index+1", "");
                i = end;
                continue;
            }
            // The run's second block keeps the last 32 bytes (16 data bytes and their MD5).
            total -= 32;
            BlockEntry& second = blocks[order[i + 1]];
            second.offset = start + total;
            second.sizealloc = 16;
            archive->m_freeBlocks.emplace(32, order[i + 1]);
            used = i + 2;
            if (!SplitChunkedSize(total, &md5Bytes, chunk))
                KESTRAVE_ASSERT_FAILED("md5OK", "");
        }
        first.sizealloc = total - md5Bytes;
        archive->m_freeBlocks.emplace(total, order[i]);
        for (size_t j = used; j < end; ++j) {
            blocks[order[j]].offset = start + total;
            blocks[order[j]].sizealloc = 0;
        }
        i = end;
    }
}

void ShrinkReservation(Archive* archive, int64_t position, int64_t reserved, int64_t actual)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    if (position + int64_t(ChunkedSize(uint64_t(reserved), chunk)) == archive->m_appendCursor)
        archive->m_appendCursor = position + int64_t(ChunkedSize(uint64_t(actual), chunk));
}

int64_t ReserveAppend(Archive* archive, int64_t bound, int64_t promised)
{
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    const int64_t position = archive->m_appendCursor;
    archive->m_appendCursor += int64_t(ChunkedSize(uint64_t(bound), chunk));
    archive->m_outstandingReservation -= int64_t(ChunkedSize(uint64_t(promised), chunk));
    CoverCursor(archive);
    return position;
}

} // namespace System_SFile
