// The delta layer's write side: the patch's "PTCH" and "MD5_" chunks parsed from the first write,
// the patch placed behind room for its metadata record, and at Close the record written and the
// member's block entry completed as the patched file (its size and MD5, the stored size with the
// record, the patch byte).
#include <algorithm>
#include <cstring>

#include "Packages/Tesral/ArchiveObject/BlockEntries.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/DeltaData.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/IO/Layers/MD5Verify.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Util/Patch/Patch.h"
#include "System/Debug/Assert.h"

namespace System_Tesral {

using Kestrave::Tesral::SFILE_ERROR_PATCH_FAILED;
using Kestrave::Util::MD5;

namespace {

bool ParseDeltaHeader(DeltaData* data, const uint8_t* bytes, uint32_t length)
{
    if (length == 0) {
        KESTRAVE_ASSERT_FAILED("length > 0", "");
        return false;
    }
    auto buffer = Kestrave::Patch::StreamBuffer::FromMemory(bytes, length);
    uint64_t ptch = 0;
    uint64_t md5 = 0;
    if (!Kestrave::Patch::FindChunk(*buffer, 0, Kestrave::Patch::Tag("PTCH"), &ptch) ||
        buffer->Data(ptch, kPtchChunkSize) == nullptr ||
        !Kestrave::Patch::FindChunk(*buffer, 0, Kestrave::Patch::Tag("MD5_"), &md5) ||
        buffer->Data(md5, kMD5ChunkSize) == nullptr) {
        ReportErrorFormat(SFILE_ERROR_PATCH_FAILED, "%s - no patch header in %u bytes",
                          "ParseDeltaHeader", length);
        return false;
    }
    data->m_patchSourceSize = System_SFile::LoadLE32(bytes + ptch + 8);
    data->m_patchTargetSize = System_SFile::LoadLE32(bytes + ptch + 12);
    memcpy(data->m_sourceMD5, bytes + md5 + 8, 16);
    memcpy(data->m_targetMD5, bytes + md5 + 24, 16);
    return true;
}

// Room for the record and the whole patch (the member's listed size, or the write when larger:
// later writes must not run past the room into the next member).
bool PlaceDelta(StackedHandle* handle, DeltaData* data, uint32_t length)
{
    if (data->m_deltaOffset < 0) {
        System_SFile::Archive* archive = handle->archivePtr;
        if (archive == nullptr)
            return false;
        data->reserved = std::max<int64_t>(length, handle->block.size) + kMetadataRecordSize;
        data->m_deltaOffset = System_SFile::ReserveBlock(archive, data->reserved, false, false);
    }
    handle->block.offset = data->m_deltaOffset + kMetadataRecordSize;
    if (handle->ioHandler != nullptr) {
        handle->ioHandler->ResetBaseOffset();
        // Under chunk MD5s the chunks cover the record with the patch: they start at the record.
        SetMD5VerifyBaseOffset(handle->ioHandler->source.Get(), data->m_deltaOffset);
    }
    return true;
}

bool WriteRecord(StackedHandle* handle, DeltaData* data, const FileMetadata& record)
{
    uint8_t bytes[kMetadataRecordSize];
    EncodeFileMetadata(record, bytes);
    StackedHandle* storage =
        handle->ioHandler != nullptr ? handle->ioHandler->source.Get() : nullptr;
    StackParms parms = {};
    parms.op = kOpWrite;
    parms.handle = storage;
    parms.buffer = bytes;
    parms.offset = data->m_deltaOffset;
    parms.amount = kMetadataRecordSize;
    return storage != nullptr && SendHandleRequest(storage, &parms) &&
           parms.amount == kMetadataRecordSize;
}

// A delta member closed before any patch byte was written holds no patch: it ends as an empty
// plain member, and the room promised or placed for it goes back.
void FinishEmpty(StackedHandle* handle, DeltaData* data)
{
    handle->block.flags &= ~System_SFile::TSR_FILE_METADATA_MASK;
    System_SFile::Archive* archive = handle->archivePtr;
    if (archive == nullptr)
        return;
    if (data->m_deltaOffset >= 0) {
        // Placed, but its first write failed: nothing lies in the room.
        System_SFile::ShrinkReservation(archive, data->m_deltaOffset, data->reserved, 0);
        handle->block.offset = data->m_deltaOffset;
        if (handle->ioHandler != nullptr)
            handle->ioHandler->ResetBaseOffset();
        return;
    }
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    const uint64_t size = uint64_t(std::max<int64_t>(handle->block.size, 0));
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    archive->m_outstandingReservation -=
        int64_t(System_SFile::ChunkedSize(size + kMetadataRecordSize, chunk) -
                System_SFile::ChunkedSize(size, chunk));
}

} // namespace

bool DeltaWrite(const IOStackLayer* layer, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    DeltaData* data = DeltaOf(handle);
    if (data == nullptr || !data->writing)
        return PassDown(layer, parms);
    const auto* bytes = static_cast<const uint8_t*>(parms->buffer);
    const uint32_t length = parms->amount;
    if (!data->m_headerSeen &&
        (!ParseDeltaHeader(data, bytes, length) || !PlaceDelta(handle, data, length)))
        return false;
    if (!PassDown(layer, parms))
        return false;
    if (!data->m_headerSeen)
        MD5::Init(&data->writtenMD5);
    data->m_headerSeen = 1;
    MD5::Update(&data->writtenMD5, bytes, length);
    data->written += length;
    return true;
}

bool FinishDelta(StackedHandle* handle, DeltaData* data)
{
    if (!data->writing)
        return true;
    if (!data->m_headerSeen) {
        FinishEmpty(handle, data);
        return true;
    }
    System_SFile::Archive* archive = handle->archivePtr;
    if (archive == nullptr || archive->m_isDirectory || archive->m_isView) {
        KESTRAVE_ASSERT_FAILED("We don't support writing a delta file to anything other than a TSR "
                               "archive right now.",
                               "");
        return false;
    }
    FileMetadata record;
    record.deltaSize = uint32_t(data->written);
    MD5::Final(&data->writtenMD5, record.deltaMD5);
    if (!WriteRecord(handle, data, record))
        return false;
    handle->block.offset = data->m_deltaOffset;
    handle->ioHandler->ResetBaseOffset();
    handle->ioHandler->SetExpectedSize(int64_t(data->written));
    System_SFile::BlockEntry& block = handle->block;
    block.size = data->m_patchTargetSize;
    memcpy(block.md5, data->m_targetMD5, 16);
    // The patch's CRC-32 is not the patched file's, and the patch carries none of that file.
    block.crc32 = 0;
    block.sizealloc = int64_t(data->written) + kMetadataRecordSize;
    block.patch = 1;
    block.flags |= System_SFile::TSR_FILE_EXISTS;
    if (handle->blockIndex != kNoBlockIndex) {
        Kestrave::Lock::AutoLock lock(archive->m_mutex);
        System_SFile::SetBlockEntry(archive, handle->blockIndex, block);
    }
    System_SFile::ShrinkReservation(archive, data->m_deltaOffset, data->reserved, block.sizealloc);
    return true;
}

} // namespace System_Tesral
