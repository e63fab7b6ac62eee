// The position rules that a parsed archive header must meet before its archive is taken.
#include <algorithm>

#include "Packages/Tesral/Format/TsrFormat.h"

namespace System_SFile {

namespace {

constexpr uint64_t kTableMemoryFloor = uint64_t(16) << 20;
constexpr uint64_t kTableMemoryPerByte = 24;

// Whether [position, position + size) lies inside the storage, without overflow.
bool RangeInside(uint64_t position, uint64_t size, uint64_t storageSize)
{
    return position <= storageSize && size <= storageSize - position;
}

// Whether `bytes` stored bytes can hold the entries of `count` entries of `entrySize` bytes:
// exactly, or compressed by no more than a zlib stream can inflate.
bool CountHoldable(uint64_t count, uint64_t entrySize, uint64_t bytes)
{
    return count * entrySize <= bytes * kMaxInflateRatio;
}

} // namespace

uint64_t TableMemoryBudget(uint64_t storageSize)
{
    // Storage sizes are below 2^56 bytes, so the product does not overflow.
    return std::max(kTableMemoryFloor,
                    std::min(storageSize, uint64_t(1) << 56) * kTableMemoryPerByte);
}

bool IsArchiveHeaderPlausible(const ArchiveHeader& header, uint64_t storageSize)
{
    const uint64_t hash = header.hashTablePos;
    const uint64_t block = header.blockTablePos;
    const uint64_t extended = header.extBlockTablePos;
    const uint64_t blockCount = header.blockTableCount;
    if (header.sectorSizeShift > kMaxSectorSizeShift)
        return false;
    if (hash == 0 || hash > storageSize || block < hash || block > storageSize)
        return false;
    if (block > hash + uint64_t(header.hashTableCount) * kHashEntrySize)
        return false;
    if (extended > storageSize || extended > block + blockCount * kClassicBlockEntrySize)
        return false;
    if (extended != 0 && extended < block)
        return false;
    if (extended + blockCount * 2 > storageSize)
        return false;
    if (header.version >= 3) {
        if (header.archiveSize64 > storageSize || header.rawChunkSize > kMaxRawChunkSize)
            return false;
        if (header.hashTableSize > storageSize || header.blockTableSize > storageSize ||
            header.extBlockTableSize > storageSize ||
            !RangeInside(header.hetPos, header.hetSize, storageSize) ||
            !RangeInside(header.betPos, header.betSize, storageSize))
            return false;
    }
    // The bytes that stand for the entries of each classic table.
    const uint64_t blockEnd = extended != 0 ? extended : header.archiveSize64;
    const uint64_t blockBytes = blockEnd > block ? blockEnd - block : 0;
    if (!CountHoldable(header.hashTableCount, kHashEntrySize, block - hash) ||
        !CountHoldable(blockCount, kClassicBlockEntrySize, blockBytes))
        return false;
    const uint64_t memory =
        uint64_t(header.hashTableCount) * kHashEntrySize + blockCount * sizeof(BlockEntry);
    return memory <= TableMemoryBudget(storageSize);
}

} // namespace System_SFile
