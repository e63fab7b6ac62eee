// Reading "(attributes)" into the block entries.
#include "Packages/Tesral/Archive/Attributes.h"

#include <cstring>

#include "Packages/Tesral/ArchiveObject/ArchiveAccess.h"
#include "Packages/Tesral/ArchiveObject/BlockEntries.h"
#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/Members/FileRead.h"
#include "Packages/Tesral/StreamingSeam.h"

namespace System_SFile {

namespace {

// Turns the bytes of an "(attributes)" member into values on the archive's block entries.
// ReadAttributes opens the member, bounds its size by MaxAttributesSize, asks on request whether
// its bytes are local, reads it in one go and closes it. ParseAttributes then checks the length
// against the flagged blocks and fills a local AttributesData. The archive's flags and entries are
// written only after both steps succeed, so a damaged member changes neither.
const uint8_t kAnyMD5[16] = {};

// Bits run from the highest of each byte downwards: block 10 is tested in byte 1 with the mask
// 0x80 >> 2 = 0x20.
bool DeltaBit(const uint8_t* bits, uint32_t block)
{
    return (bits[block / 8] & (0x80u >> (block % 8))) != 0;
}

// Whether the member's stored bytes are present where its storage is streamed.
bool IsArchiveFileLocal(Archive* archive, HSFile file)
{
    const System_Tesral::StackedHandle* member = System_Tesral::HandleOfFile(file);
    const System_Tesral::StreamingSeam& seam = System_Tesral::GetStreamingSeam();
    // Without a member handle, an initialised seam or streamed storage there is nothing to wait
    // for, so the answer is true.
    if (member == nullptr || !seam.isInitialised())
        return true;
    Kestrave::File::StreamRecord* stream =
        archive->m_storageHandle != nullptr ? archive->m_storageHandle->stream : nullptr;
    if (stream == nullptr || !seam.isStreamed(stream))
        return true;
    const uint64_t stored = uint64_t(member->block.sizealloc);
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    // The range also takes in 16 bytes of MD5 for each started chunk: 10000 stored bytes in chunks
    // of 4096 make 3 chunks, so 48 bytes more. A chunk size of 0 adds none and must not reach the
    // division.
    const uint64_t md5s = chunk > 0 && stored > 0 ? (stored + chunk - 1) / chunk * 16 : 0;
    return seam.isRangeLocal(stream, int64_t(HeaderPosition(archive)) + member->block.offset,
                             int64_t(stored + md5s));
}

} // namespace

uint64_t MaxAttributesSize(uint32_t count)
{
    return uint64_t(count) * 512 + kAttributesHeaderSize;
}

bool ParseAttributes(const uint8_t* data, size_t size, uint32_t count, AttributesData* out)
{
    if (size < kAttributesHeaderSize)
        return false;
    const uint32_t flags = LoadLE32(data + 4);
    const uint64_t n = count;
    uint64_t others = 0;
    if (flags & TSR_ATTRIBUTES_CRC)
        others += n * 4;
    if (flags & TSR_ATTRIBUTES_TIME)
        others += n * 8;
    if (flags & TSR_ATTRIBUTES_MD5)
        others += n * 16;
    uint64_t deltaBytes = 0;
    if (flags & TSR_ATTRIBUTES_DELTA) {
        // Length alone tells the two delta forms apart. With CRC and delta for 10 blocks, others
        // is 40 and the short form is (10 + 6) / 8 = 2, so a file of 50 bytes is short; any other
        // size is measured against the long form, 88 bytes in all.
        const uint64_t shortForm = (n + 6) / 8;
        deltaBytes = size == kAttributesHeaderSize + others + shortForm ? shortForm : n * 4;
    }
    const uint64_t expected = others + deltaBytes;
    const uint64_t body = size - kAttributesHeaderSize;
    if (body < expected)
        return false;
    // Unknown flags may bring blocks of their own behind the known ones, so a longer body is
    // accepted only with them.
    if (body != expected && (flags & ~kAttributesKnownFlags) == 0)
        return false;
    out->flags = flags;
    const uint8_t* at = data + kAttributesHeaderSize;
    if (flags & TSR_ATTRIBUTES_CRC) {
        out->crc32.resize(count);
        for (uint32_t i = 0; i < count; ++i, at += 4)
            out->crc32[i] = LoadLE32(at);
    }
    if (flags & TSR_ATTRIBUTES_TIME) {
        out->fileTime.resize(count);
        for (uint32_t i = 0; i < count; ++i, at += 8)
            out->fileTime[i] = uint64_t(LoadLE32(at)) | (uint64_t(LoadLE32(at + 4)) << 32);
    }
    if (flags & TSR_ATTRIBUTES_MD5) {
        out->md5.resize(count);
        for (uint32_t i = 0; i < count; ++i, at += 16)
            memcpy(out->md5[i].data(), at, 16);
    }
    if ((flags & TSR_ATTRIBUTES_DELTA) && count > 0) {
        // Bits of blocks 0 to count - 2; (count + 6) / 8 bytes hold them in either form.
        out->delta.resize(count - 1);
        for (uint32_t i = 0; i + 1 < count; ++i)
            out->delta[i] = DeltaBit(at, i) ? 1 : 0;
    }
    return true;
}

bool ReadAttributes(Archive* archive, bool checkLocality)
{
    HSFile file = nullptr;
    // A failed open still counts as success if the archive has no such member; one that exists but
    // does not open is a failure.
    if (SFileOpenFileEx(archive->m_handle, "(attributes)", kAnyMD5, kLookupAnyArchiveState, &file,
                        nullptr, -1) == 0)
        return SFileHasFile(archive->m_handle, "(attributes)", kAnyMD5, kLookupAnyArchiveState,
                            nullptr, nullptr, -1) == 0;
    const uint32_t count = uint32_t(GetBlockCount(archive));
    const int64_t size = SFileGetFileSize(file);
    // One read takes the file: a size past 32 bits is refused like one past the rule.
    bool ok = size >= int64_t(kAttributesHeaderSize) &&
              uint64_t(size) <= MaxAttributesSize(count) && uint64_t(size) <= UINT32_MAX;
    if (ok && checkLocality)
        ok = IsArchiveFileLocal(archive, file);
    std::vector<uint8_t> bytes;
    if (ok) {
        bytes.resize(size_t(size));
        uint32_t got = 0;
        ok = SFileReadFile(file, bytes.data(), uint32_t(size), &got) && got == uint32_t(size);
    }
    SFileCloseFile(file);
    AttributesData data;
    if (!ok || !ParseAttributes(bytes.data(), bytes.size(), count, &data))
        return false;
    archive->m_attributesPresent |= data.flags & kAttributesKnownFlags;
    for (uint32_t i = 0; i < count; ++i) {
        if (!data.crc32.empty())
            SetBlockCRC32(archive, i, data.crc32[i]);
        if (!data.fileTime.empty())
            SetBlockFileTime(archive, i, data.fileTime[i]);
        if (!data.md5.empty())
            SetBlockMD5(archive, i, data.md5[i].data());
        // The delta vector has count - 1 values, or none without its flag, so this test also keeps
        // the last block from reading past it.
        if (i < data.delta.size())
            SetBlockPatch(archive, i, data.delta[i]);
        SetBlockMD5Checked(archive, i, 0);
    }
    return true;
}

} // namespace System_SFile
