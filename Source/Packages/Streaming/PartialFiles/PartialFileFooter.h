// The on-disk trailer of a partially present file and its readers.
//
// A partial file holds its L logical bytes, then a bitmap of B = ceil(N / 8) bytes with one bit per
// chunk (N = ceil(L / K)), then this 24-byte footer, all little-endian:
//   0 uint32 magic 0x33767470 ("ptv3"), 4 uint32 version 3, 8 int32 file version,
//   12 int64 logical size L (unaligned), 20 int32 chunk size K.
// The footer is encoded and decoded field by field, never copied as a struct.
#pragma once

#include <cstdint>

#include "Packages/Util/BitField.h"
#include "System/File/FileTypes.h"

namespace Kestrave::Storage {

constexpr uint32_t kPartialFileMagic = 0x33767470;
constexpr uint32_t kPartialFileVersion = 3;
constexpr int32_t kPartialFileFooterSize = 24;

// Errors of the partial files' trailers and opens.
constexpr int32_t kStorageErrorCategory = 20;

struct PartialFileFooter
{
    uint32_t magic = 0;
    uint32_t version = 0;
    int32_t fileVersion = 0;
    int64_t logicalSize = 0;
    int32_t chunkSize = 0;

    static PartialFileFooter Make(int64_t logicalSize, int32_t chunkSize, int32_t fileVersion);
    static PartialFileFooter Decode(const uint8_t bytes[kPartialFileFooterSize]);
    void Encode(uint8_t bytes[kPartialFileFooterSize]) const;

    // Magic, version 3 and a chunk size that is not 0.
    bool IsValid() const;
    bool IsValidFor(int64_t expectedLogicalSize) const;
    bool IsValidFor(int64_t expectedLogicalSize, int32_t expectedFileVersion) const;
    // Valid, with a positive chunk size, a logical size of 0 or more and a chunk count that fits
    // a signed 32-bit number: the sizes a map can be built for.
    bool HasSaneSizes() const;
};

// ceil(L / K) for a positive K; -1 when the count does not fit a signed 32-bit number or L < 0.
int32_t ChunkCountFor(int64_t logicalSize, int32_t chunkSize);
// Bytes of a bitmap of that many bits.
int32_t BitmapBytesFor(int32_t chunkCount);
// Versions of one streamed file agree when their absolute values do (the sign is a state flag).
bool SameFileVersion(int32_t a, int32_t b);

// Reads the footer and, when outBitmap is given, the bitmap of the stream; every out argument may
// be null. False when no bitfield factory is installed, for a missing or invalid footer, sizes no
// map can have, a file size other than L + B + 24, or a short bitmap read. The bitmap (owned by
// the caller, freed through the installed factory) has passed the factory's Attach with the
// stream's path; when Attach gives none it is a private map read again from the file.
bool ReadPartialFileInfo(File::StreamRecord* stream, Util::BitField** outBitmap,
                         int32_t* outChunkSize, int64_t* outLogicalSize, int32_t* outFileVersion);

// The magic of the last 24 bytes of a stream of at least 25 bytes.
bool HasPartialFileFooter(File::StreamRecord* stream);
// The same with the stream's recorded size, and the footer's logical size and file version.
bool MatchesPartialFileFooter(File::StreamRecord* stream, int64_t logicalSize, int32_t fileVersion);

// Whether the trailer that starts at logicalSize in a file of physicalSize bytes says every chunk
// is present. A damaged trailer (too short, invalid footer, a footer logical size below the given
// one, a signature block without its "NGIS" tag) answers false with an error on the thread's stack.
bool IsPartialFileComplete(File::StreamRecord* stream, int64_t logicalSize, int64_t physicalSize);

} // namespace Kestrave::Storage
