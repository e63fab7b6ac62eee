// Readers of a partial file's trailer: footer and bitmap, footer tests, and the completeness test
// of a trailer that follows a file's logical bytes.
#include <cstring>
#include <vector>

#include "Packages/Streaming/PartialFiles/BitfieldFactory.h"
#include "Packages/Streaming/PartialFiles/LocalFile.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "System/Debug/ErrorStack.h"
#include "System/String/String.h"

namespace Kestrave::Storage {
namespace {

// Takes the file size from the caller, so the footer's place is fixed by that number and not by a
// seek to the end. A size of exactly 24 is accepted here; callers that need something before the
// footer test for more. The decoded fields are not checked, and on failure *out is left untouched.
bool ReadFooterAt(File::StreamRecord* stream, int64_t fileSize, PartialFileFooter* out)
{
    uint8_t bytes[kPartialFileFooterSize];
    if (fileSize < kPartialFileFooterSize ||
        !LocalFile::ReadAt(nullptr, stream, bytes, fileSize - kPartialFileFooterSize, sizeof bytes))
        return false;
    *out = PartialFileFooter::Decode(bytes);
    return true;
}

// A map of bitCount bits filled from the file's bitmap, or null.
Util::BitField* ReadBitmap(IBitfieldFactory* factory, File::StreamRecord* stream, int64_t offset,
                           int32_t bitCount)
{
    Util::BitField* map = factory->Create(bitCount);
    if (!map)
        return nullptr;
    // A file of zero logical bytes has no chunks and so an empty bitmap: nothing is read, and the
    // empty map still counts as success.
    if (map->Length() > 0 &&
        !LocalFile::ReadAt(nullptr, stream, map->Data(), offset, map->Length())) {
        factory->Free(map);
        return nullptr;
    }
    return map;
}

// Returns false so that a caller can report and leave in one statement. The pushed entry and the
// last error are what tell a damaged trailer from one that is merely incomplete, which also
// answers false.
bool TrailerFailure(const char* what, const char* path)
{
    char text[1200];
    String::Format(text, sizeof text, "IsPartialFileComplete - %s - %s", what, path ? path : "");
    Debug::PushError(File::kErrorInvalid, text, kStorageErrorCategory);
    Debug::SetLastError(File::kErrorInvalid);
    return false;
}

} // namespace

bool ReadPartialFileInfo(File::StreamRecord* stream, Util::BitField** outBitmap,
                         int32_t* outChunkSize, int64_t* outLogicalSize, int32_t* outFileVersion)
{
    IBitfieldFactory* factory = GetBitfieldFactory();
    if (!factory || !stream)
        return false;
    File::FileInfo info{};
    if (!File::GetFileInfo(stream, &info))
        return false;
    PartialFileFooter footer;
    // HasSaneSizes has to pass first: it rules out a zero or negative chunk size and a chunk count
    // of -1, which the arithmetic below relies on.
    if (!ReadFooterAt(stream, info.size, &footer) || !footer.HasSaneSizes())
        return false;
    // Every size is checked against the file before a map is asked for: a foreign tail with a
    // huge logical size must not become a huge allocation.
    int32_t chunkCount = ChunkCountFor(footer.logicalSize, footer.chunkSize);
    int32_t bitmapBytes = BitmapBytesFor(chunkCount);
    // With L = 1000 and K = 300 there are 4 chunks and 1 bitmap byte, so only a file of exactly
    // 1025 bytes passes.
    if (info.size - kPartialFileFooterSize - bitmapBytes != footer.logicalSize)
        return false;
    if (outBitmap) {
        Util::BitField* map = ReadBitmap(factory, stream, footer.logicalSize, chunkCount);
        if (!map)
            return false;
        // Attach takes over the map it is given, so the old pointer is dead whatever comes back. A
        // shared map may already hold another process's contents, so its bits can differ from the
        // bitmap just read.
        map = factory->Attach(stream->path, chunkCount, map);
        // No shared map: the file keeps a private one, read again.
        if (!map)
            map = ReadBitmap(factory, stream, footer.logicalSize, chunkCount);
        if (!map)
            return false;
        *outBitmap = map;
    }
    if (outChunkSize)
        *outChunkSize = footer.chunkSize;
    if (outLogicalSize)
        *outLogicalSize = footer.logicalSize;
    if (outFileVersion)
        *outFileVersion = footer.fileVersion;
    return true;
}

// Tests the magic alone: a true answer says nothing about version, sizes or bitmap, which
// ReadPartialFileInfo checks.
bool HasPartialFileFooter(File::StreamRecord* stream)
{
    File::FileInfo info{};
    PartialFileFooter footer;
    return stream && File::GetFileInfo(stream, &info) && info.size > kPartialFileFooterSize &&
           ReadFooterAt(stream, info.size, &footer) && footer.magic == kPartialFileMagic;
}

// The file version must be equal including its sign, so 5 and -5 do not match here, although
// SameFileVersion would accept them.
bool MatchesPartialFileFooter(File::StreamRecord* stream, int64_t logicalSize, int32_t fileVersion)
{
    if (!stream)
        return false;
    int64_t size = File::GetStreamInfo(stream)->size;
    PartialFileFooter footer;
    return size > kPartialFileFooterSize && ReadFooterAt(stream, size, &footer) &&
           footer.magic == kPartialFileMagic && footer.logicalSize == logicalSize &&
           footer.fileVersion == fileVersion;
}

bool IsPartialFileComplete(File::StreamRecord* stream, int64_t logicalSize, int64_t physicalSize)
{
    constexpr int64_t kSignatureBlock = 260;
    // Unusable arguments answer false without pushing an error, unlike the damaged trailers below.
    if (!stream || logicalSize < 0 || physicalSize < logicalSize)
        return false;
    const char* path = stream->path;
    int64_t trailer = physicalSize - logicalSize;
    PartialFileFooter footer;
    if (trailer < kPartialFileFooterSize || !ReadFooterAt(stream, physicalSize, &footer))
        return TrailerFailure("trailer too short", path);
    if (!footer.HasSaneSizes())
        return TrailerFailure("invalid footer", path);
    if (footer.logicalSize < logicalSize)
        return TrailerFailure("footer logical size below the file's", path);
    if (footer.logicalSize == physicalSize)
        return true;
    if (footer.logicalSize > physicalSize)
        return false;
    int32_t chunkCount = ChunkCountFor(footer.logicalSize, footer.chunkSize);
    int32_t bitmapBytes = BitmapBytesFor(chunkCount);
    int64_t bitmapOffset = logicalSize;
    // The trailer's length alone decides whether a signature block is expected. For one bitmap
    // byte, 25 to 284 trailer bytes mean the bitmap starts at logicalSize; from 285 on, the tag
    // must stand there and the bitmap starts 260 bytes later.
    if (trailer >= bitmapBytes + kSignatureBlock + kPartialFileFooterSize) {
        char tag[4];
        if (!LocalFile::ReadAt(nullptr, stream, tag, logicalSize, sizeof tag) ||
            std::memcmp(tag, "NGIS", sizeof tag) != 0)
            return TrailerFailure("signature block without its tag", path);
        bitmapOffset += kSignatureBlock;
    } else if (trailer < bitmapBytes + kPartialFileFooterSize) {
        return TrailerFailure("trailer shorter than its bitmap", path);
    }
    // The length tests above keep this allocation smaller than the trailer itself.
    std::vector<uint8_t> bitmap(static_cast<size_t>(bitmapBytes));
    if (bitmapBytes > 0 &&
        !LocalFile::ReadAt(nullptr, stream, bitmap.data(), bitmapOffset, bitmapBytes))
        return TrailerFailure("bitmap read failed", path);
    int32_t wholeBytes = chunkCount / 8;
    for (int32_t i = 0; i < wholeBytes; ++i)
        if (bitmap[size_t(i)] != 0xFF)
            return false;
    // Chunks fill each byte from its lowest bit. For 19 chunks, two bytes must be 0xFF and the
    // third is masked with 0x07, so its five unused bits do not matter. With no tail bits the
    // index would lie past the vector, hence the test for 0 first.
    int32_t tailBits = chunkCount % 8;
    uint8_t tailMask = uint8_t((1u << tailBits) - 1);
    return tailBits == 0 || (bitmap[size_t(wholeBytes)] & tailMask) == tailMask;
}

} // namespace Kestrave::Storage
