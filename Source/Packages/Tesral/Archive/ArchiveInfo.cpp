// The format values of an open archive, its storage, and the consistency check of its tables.
#include <algorithm>
#include <numeric>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/ListfileTables.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "System/Debug/Assert.h"

using System_SFile::Archive;
using System_Tesral::ArchiveLock;

namespace {

// The stored span of one block: where it starts and where its bytes (with their chunk MD5s) end.
struct BlockSpan
{
    uint64_t offset;
    uint64_t end;
    uint32_t index;
};

// The span of block i; false for a block that is a delete marker (it has no bytes to check) or
// whose offset or stored size is negative (*bad then set).
bool SpanOf(const Archive* archive, uint32_t index, BlockSpan* span, bool* bad)
{
    const System_SFile::BlockEntry entry = System_SFile::GetBlockEntry(archive, index);
    if (entry.flags & System_SFile::TSR_FILE_DELETE_MARKER)
        return false;
    if (entry.offset < 0 || entry.sizealloc < 0) {
        *bad = true;
        return false;
    }
    span->offset = uint64_t(entry.offset);
    span->end = span->offset +
                System_SFile::ChunkedSize(uint64_t(entry.sizealloc), archive->m_rawChunkMD5Size);
    span->index = index;
    return true;
}

// Whether the spans, taken in the given order, each start at or after the end of the one before
// and end within the archive.
template <typename Next> bool SpansInOrder(uint64_t archiveSize, Next next)
{
    uint64_t previousEnd = 0;
    BlockSpan span;
    while (next(&span)) {
        if (span.offset < previousEnd || span.end < span.offset || span.end > archiveSize)
            return false;
        previousEnd = span.end;
    }
    return true;
}

// Whether every block that is not a delete marker lies behind the one before it in offset order
// and inside the archive. Blocks in block order are checked in one pass without a copy; only when
// a block starts before the one before it (a free block taken again) are their spans sorted, 24
// bytes a block, ties kept in block order. A fault found while the blocks are still in offset
// order is one in the sorted order too: a block sorted in between would overlap as well.
bool BlocksInPlace(const Archive* archive, uint32_t blocks)
{
    const uint64_t archiveSize = archive->m_header.archiveSize64;
    bool bad = false;
    bool outOfOrder = false;
    uint64_t lastOffset = 0;
    uint32_t i = 0;
    const bool inOrder = SpansInOrder(archiveSize, [&](BlockSpan* span) {
        while (i < blocks && !bad)
            if (SpanOf(archive, i++, span, &bad)) {
                outOfOrder = span->offset < lastOffset;
                lastOffset = span->offset;
                return !outOfOrder;
            }
        return false;
    });
    if (bad || !inOrder)
        return false;
    if (!outOfOrder)
        return true;
    std::vector<BlockSpan> spans;
    spans.reserve(blocks);
    for (i = 0; i < blocks; ++i) {
        BlockSpan span;
        if (SpanOf(archive, i, &span, &bad))
            spans.push_back(span);
        if (bad)
            return false;
    }
    std::sort(spans.begin(), spans.end(), [](const BlockSpan& a, const BlockSpan& b) {
        return a.offset != b.offset ? a.offset < b.offset : a.index < b.index;
    });
    size_t next = 0;
    return SpansInOrder(archiveSize, [&](BlockSpan* span) {
        if (next == spans.size())
            return false;
        *span = spans[next++];
        return true;
    });
}

bool SendReopen(System_Tesral::StackedHandle* handle)
{
    System_Tesral::StackParms parms = {};
    parms.op = System_Tesral::kOpReopen;
    parms.name = handle != nullptr ? handle->name : nullptr;
    parms.path = parms.name;
    return System_Tesral::SendHandleRequest(handle, &parms);
}

} // namespace

uint32_t SFileGetSectorSize(HSArchive handle)
{
    ArchiveLock archive(handle);
    return archive ? archive->m_sectorSize : 4096;
}

uint32_t SFileGetHeaderSize(HSArchive handle)
{
    ArchiveLock archive(handle);
    return archive ? archive->m_header.headerSize : 0;
}

uint32_t SFileGetRawChunkSize(HSArchive handle)
{
    ArchiveLock archive(handle);
    if (!archive || archive->m_header.headerSize != System_SFile::kHeaderSizeV3)
        return 0;
    return archive->m_header.rawChunkSize;
}

int32_t SFileGetRawChunkOption(HSArchive handle)
{
    ArchiveLock archive(handle);
    return archive ? archive->m_options.rawChunkSize : 0;
}

uint32_t SFileGetFormatVersion(HSArchive handle)
{
    ArchiveLock archive(handle);
    return archive ? archive->m_header.version : 0;
}

uint64_t SFileGetArchiveSize(HSArchive handle)
{
    ArchiveLock archive(handle);
    if (!archive)
        return 0;
    const System_SFile::ArchiveHeader& header = archive->m_header;
    return header.version < 3 ? header.archiveSize32 : header.archiveSize64;
}

uint32_t SFileGetBlockCount(HSArchive handle)
{
    ArchiveLock archive(handle);
    return archive ? archive->m_header.blockTableCount : 0;
}

bool SFileGetHeaderOffset(HSArchive handle, int64_t* offset)
{
    if (!handle)
        KESTRAVE_ASSERT_FAILED("archivehandle", "");
    ArchiveLock archive(handle);
    if (!archive || !offset)
        return false;
    *offset = archive->m_headerOffset;
    return true;
}

bool SFileGetArchiveStorage(HSArchive handle, System_Tesral::StackedHandleRef* out)
{
    if (!handle)
        KESTRAVE_ASSERT_FAILED("archivehandle", "");
    ArchiveLock archive(handle);
    if (!archive || !out || archive->m_storageHandle == nullptr)
        return false;
    out->Assign(archive->m_storageHandle);
    return true;
}

bool SFileHasDeltaBits(HSArchive handle)
{
    ArchiveLock archive(handle);
    return archive && (archive->m_attributesPresent & 8) != 0;
}

bool SFileReopenArchiveStorage(HSArchive handle)
{
    ArchiveLock archive(handle);
    return archive && SendReopen(archive->m_storageHandle);
}

bool SFileReopenFile(System_Tesral::StackedHandleRef* holder)
{
    return holder != nullptr && SendReopen(holder->Get());
}

bool SFileCheckArchive(HSArchive handle)
{
    ArchiveLock lock(handle);
    if (!lock)
        return false;
    Archive* archive = lock.Get();
    if (archive->m_isView) {
        lock.Reset(archive->m_parent);
        if (!lock)
            return false;
        archive = lock.Get();
    }
    if (!System_SFile::InitializeTables(archive))
        return false;
    const uint32_t blocks = System_SFile::GetBlockCount(archive);
    if (blocks == 0 || archive->m_header.hashTableCount == 0)
        return false;
    for (const System_SFile::HashEntry& entry : archive->m_hashTable)
        if (entry.blockIndex != System_SFile::kHashEntryFree && entry.blockIndex >= blocks)
            return false;
    if (!BlocksInPlace(archive, blocks))
        return false;
    const bool complete = System_SFile::AcquireListfile(archive);
    System_SFile::ReleaseListfile(archive);
    return complete;
}
