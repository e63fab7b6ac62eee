// The position rules that a parsed archive header must meet before its archive is taken.
#include "Packages/Tesral/TsrFormat.h"

namespace System_SFile {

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
    // The block table may start no later than the end of the uncompressed hash entries. With the
    // hash table at 512 and 16 entries, that limit is 768; an earlier start leaves room for a
    // compressed table.
    if (block > hash + uint64_t(header.hashTableCount) * kHashEntrySize)
        return false;
    if (extended > storageSize || extended > block + blockCount * kClassicBlockEntrySize)
        return false;
    if (extended != 0 && extended < block)
        return false;
    if (extended + blockCount * 2 > storageSize)
        return false;
    // Below version 3 the 64-bit size is derived on parsing, so only a stored one is tested.
    return header.version < 3 || header.archiveSize64 <= storageSize;
}

} // namespace System_SFile
