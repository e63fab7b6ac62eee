// Footer encoding and the footer checks.
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"

#include <climits>
#include <cstdlib>

#include "Packages/Util/ByteOrder.h"

namespace Kestrave::Storage {

using Kestrave::Util::LoadLE32;
using Kestrave::Util::LoadLE64;
using Kestrave::Util::StoreLE32;
using Kestrave::Util::StoreLE64;

// Converts the footer between its fields and a fixed layout of 24 little-endian bytes, and judges
// whether a footer can be used. Decode checks nothing, so the validity checks have to follow it,
// from IsValid up to the stricter forms built on it. ChunkCountFor and BitmapBytesFor derive the
// bitmap's size from the logical size and chunk size.
PartialFileFooter PartialFileFooter::Make(int64_t logicalSize, int32_t chunkSize,
                                          int32_t fileVersion)
{
    PartialFileFooter footer;
    footer.magic = kPartialFileMagic;
    footer.version = kPartialFileVersion;
    footer.fileVersion = fileVersion;
    footer.logicalSize = logicalSize;
    footer.chunkSize = chunkSize;
    return footer;
}

PartialFileFooter PartialFileFooter::Decode(const uint8_t bytes[kPartialFileFooterSize])
{
    PartialFileFooter footer;
    footer.magic = LoadLE32(bytes + 0);
    footer.version = LoadLE32(bytes + 4);
    footer.fileVersion = int32_t(LoadLE32(bytes + 8));
    footer.logicalSize = int64_t(LoadLE64(bytes + 12));
    footer.chunkSize = int32_t(LoadLE32(bytes + 20));
    return footer;
}

// The offsets must match those in Decode. The 64-bit size sits at byte 12, which is not a multiple
// of 8, so the fields are stored one by one.
void PartialFileFooter::Encode(uint8_t bytes[kPartialFileFooterSize]) const
{
    StoreLE32(bytes + 0, magic);
    StoreLE32(bytes + 4, version);
    StoreLE32(bytes + 8, uint32_t(fileVersion));
    StoreLE64(bytes + 12, uint64_t(logicalSize));
    StoreLE32(bytes + 20, uint32_t(chunkSize));
}

bool PartialFileFooter::IsValid() const
{
    return magic == kPartialFileMagic && version == kPartialFileVersion && chunkSize != 0;
}

bool PartialFileFooter::IsValidFor(int64_t expectedLogicalSize) const
{
    return IsValid() && logicalSize == expectedLogicalSize;
}

bool PartialFileFooter::IsValidFor(int64_t expectedLogicalSize, int32_t expectedFileVersion) const
{
    return IsValidFor(expectedLogicalSize) && fileVersion == expectedFileVersion;
}

// IsValid refuses only a chunk size of 0; negative sizes and too many chunks are caught here.
bool PartialFileFooter::HasSaneSizes() const
{
    return IsValid() && chunkSize > 0 && ChunkCountFor(logicalSize, chunkSize) >= 0;
}

int32_t ChunkCountFor(int64_t logicalSize, int32_t chunkSize)
{
    if (logicalSize < 0 || chunkSize <= 0)
        return -1;
    // Rounds up through the remainder, since adding chunkSize - 1 first could overflow: 150000 /
    // 65536 is 2, plus 1 for the rest.
    int64_t count = logicalSize / chunkSize + (logicalSize % chunkSize != 0 ? 1 : 0);
    return count > INT32_MAX ? -1 : int32_t(count);
}

int32_t BitmapBytesFor(int32_t chunkCount)
{
    // 8 chunks need 1 byte and 9 need 2; the sum is widened so that a count near INT32_MAX does
    // not overflow.
    return chunkCount > 0 ? int32_t((int64_t(chunkCount) + 7) / 8) : 0;
}

bool SameFileVersion(int32_t a, int32_t b)
{
    // The sign is ignored, so 7 and -7 are the same version. Widening first gives INT32_MIN a
    // valid absolute value.
    return std::llabs(int64_t(a)) == std::llabs(int64_t(b));
}

} // namespace Kestrave::Storage
