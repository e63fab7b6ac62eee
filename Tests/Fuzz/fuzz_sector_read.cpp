// Fuzz target of member reads. The first ten bytes give the member's entry: byte 0 its kind
// (compression, encryption, key adjustment, single unit, bad-sector collection, chunk MD5s),
// byte 1 the sector shift (low 3 bits) and the chunk size (high 5 bits), bytes 2-5 the logical
// size and 6-9 the stored size; the rest are the stored bytes, placed in a memory storage. With
// chunk MD5s the member reads through the chunk-MD5 layer, as members of an archive with a
// raw-chunk size do. The member is read whole and at 8 ranges; no read may leave its buffer or
// the stored bytes, whatever the reads answer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Packages/Tesral/ArchiveFunctions.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "Packages/Tesral/IO/Layers/MD5Verify.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "System/Debug/ErrorStack.h"

namespace {

uint32_t Flags(uint8_t kind)
{
    uint32_t flags = System_SFile::TSR_FILE_EXISTS;
    if (!(kind & 0x10))
        flags |= (kind & 0x01) ? System_Tesral::TSR_COMPRESSED_SCOMP : 0x0100;
    if (kind & 0x02)
        flags |= 0x10000;
    if (kind & 0x04)
        flags |= 0x20000;
    if (kind & 0x08)
        flags |= System_Tesral::TSR_FILE_SINGLESECTOR;
    return flags;
}

// Chunk sizes from 17 bytes (the smallest whose MD5s can be written) to 2^31 - 1 (the largest a
// header may give).
uint32_t ChunkSize(uint8_t byte)
{
    const uint32_t step = byte >> 3;
    return step < 16 ? 17 + step * 61 : (1u << step) - 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace System_Tesral;
    if (size < 10)
        return 0;
    const uint8_t kind = data[0];
    const uint32_t sectorSize = 512u << (data[1] % 8);
    const uint32_t logical = System_SFile::LoadLE32(data + 2) % (1u << 20);
    const size_t storedCount = size - 10;
    const uint32_t stored = System_SFile::LoadLE32(data + 6) % uint32_t(storedCount + 64);

    auto* archive = new System_SFile::Archive();
    const HSArchive handle = ClaimArchiveHandle(archive, "fuzz_sector_read", "fuzz.tsr");
    if (handle == INVALID_ARCHIVE_HANDLE) {
        delete archive;
        return 0;
    }
    archive->m_sectorSize = sectorSize;
    const bool chunked = (kind & 0x40) != 0;
    archive->m_rawChunkMD5Size = chunked ? ChunkSize(data[1]) : 0;
    // The storage holds exactly the stored bytes, after a 16-byte lead-in.
    MemoryBuffer storage = {};
    {
        StackedHandleRef storageRef;
        OpenMemoryFile(&storageRef, &storage);
        storage.size = 0;
        std::vector<uint8_t> bytes(16, 0xA5);
        bytes.insert(bytes.end(), data + 10, data + size);
        uint32_t amount = uint32_t(bytes.size());
        StackedWrite(&storageRef, bytes.data(), 0, &amount);
        archive->m_storageHandle = storageRef.Get();
        StackedHandle::AddRef(archive->m_storageHandle);
    }

    System_SFile::BlockEntry entry = {};
    entry.offset = 16;
    entry.size = logical;
    entry.sizealloc = stored;
    entry.flags = Flags(kind);
    OpenRequest request;
    request.name = "fuzz\\member.bin";
    request.block = &entry;
    request.blockIndex = 0;
    request.flags = (kind & 0x20) ? kOpenCollectBadSectors : 0;
    StackedHandleRef member;
    bool opened = OpenStackedHandle(&member, STACK_TSR, archive, request);
    if (opened && chunked) {
        // As for a member of an archive: the member holds the verify handle from here on.
        StackedHandleRef verify;
        opened = AttachMD5Verify(member.Get(), archive->m_rawChunkMD5Size, 0, &verify);
    }
    if (opened) {
        // Exact-size buffers, so that a write past a range lands outside its block.
        std::vector<uint8_t> whole(logical);
        uint32_t amount = logical;
        StackedRead(&member, whole.data(), 0, &amount);
        uint32_t state = logical ^ stored ^ uint32_t(size);
        for (int i = 0; i < 8; ++i) {
            state = state * 1103515245u + 12345u;
            const uint32_t offset = logical == 0 ? 0 : (state >> 8) % (logical + 1);
            state = state * 1103515245u + 12345u;
            const uint32_t length = (state >> 8) % (logical - offset + 1);
            std::vector<uint8_t> part(length);
            amount = length;
            StackedRead(&member, part.data(), offset, &amount);
            if (amount > length)
                std::abort();
        }
        int64_t spanOffset = logical / 3;
        uint32_t spanLength = logical / 2;
        SFileGetPhysicalAddressSpan(&member, &spanOffset, &spanLength, 0);
    }
    member.Release();
    SFileCloseArchive(handle);
    free(storage.data);
    Kestrave::Debug::ErrorStackSetTop(nullptr);
    return 0;
}
