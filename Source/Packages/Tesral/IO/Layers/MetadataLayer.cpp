// The metadata layer: the first layer of a member with metadata bits. It initialises the handle as
// the member layer does without opening the layers below, reads the member's metadata record on
// the first Read (at Open in raw delta mode) and moves the handle onto the stack with the delta
// layer, on which the request is then sent again.
#include <algorithm>
#include <cstring>

#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/IO/Layers/MD5Verify.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Debug/Assert.h"

namespace System_Tesral {

using Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR;
using Kestrave::Tesral::SFILE_ERROR_PATCH_FAILED;

namespace {

// The request word of the member's stack with the delta layer in place of the metadata layer.
// The accumulated word carries the data-offset layer's own bit, which as a request bit would
// leave that layer out.
uint32_t DeltaStackWord(const IOStackLayer* stack)
{
    const uint32_t word = uint32_t(stack->flags);
    uint32_t request = word & ~(STACK_METADATA | STACK_DATA_OFFSET | STACK_CACHE);
    if (!(word & STACK_DATA_OFFSET))
        request |= STACK_NO_OFFSET;
    return request | STACK_DELTA;
}

bool ReadRecord(StackedHandle* handle, uint8_t* buffer, uint32_t* count)
{
    const int64_t stored = handle->block.sizealloc;
    *count = uint32_t(std::clamp<int64_t>(stored, 0, kMetadataReadSize));
    if (handle->readHook != nullptr && handle->ioHandler != nullptr) {
        if (!handle->readHook(handle->ioHandler, buffer, 0, count)) {
            ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - fail in readFunc ",
                              "ReadAndInitializeMetadata");
            return false;
        }
        return true;
    }
    StackParms parms = {};
    parms.op = kOpRead;
    parms.handle = handle->archivePtr->m_storageHandle;
    parms.buffer = buffer;
    parms.offset = handle->block.offset;
    parms.amount = *count;
    if (!SendHandleRequest(parms.handle, &parms)) {
        ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - fail in Read",
                          "ReadAndInitializeMetadata");
        return false;
    }
    *count = parms.amount;
    return true;
}

bool Open(const IOStackLayer*, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    if (!InitializeMemberHandle(handle, parms))
        return false;
    // Shorter stored data cannot hold the record: reading it would run into the next member.
    if (handle->block.sizealloc < int64_t(kMetadataRecordSize)) {
        ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - read incomplete %d",
                          "ReadAndInitializeMetadata",
                          int32_t(std::max<int64_t>(handle->block.sizealloc, 0)));
        ReleaseArchiveRefs(handle);
        return false;
    }
    if (!RawDeltaMode(handle, parms->flags))
        return true;
    if (ReadAndInitializeMetadata(handle, parms->flags))
        return true;
    ReleaseArchiveRefs(handle);
    return false;
}

bool Read(const IOStackLayer*, StackParms* parms)
{
    if (!ReadAndInitializeMetadata(parms->handle)) {
        parms->amount = 0;
        return false;
    }
    return SendHandleRequest(parms->handle, parms);
}

bool GetSize(const IOStackLayer*, StackParms* parms)
{
    parms->offset = parms->handle->block.size;
    return true;
}

} // namespace

void EncodeFileMetadata(const FileMetadata& record, uint8_t out[kMetadataRecordSize])
{
    System_SFile::StoreLE16(out, record.recordSize);
    out[2] = record.version;
    out[3] = record.reserved;
    System_SFile::StoreLE32(out + 4, record.extendedFlags);
    System_SFile::StoreLE32(out + 8, record.deltaSize);
    memcpy(out + 12, record.deltaMD5, sizeof(record.deltaMD5));
}

FileMetadata DecodeFileMetadata(const uint8_t bytes[kMetadataRecordSize])
{
    FileMetadata record;
    record.recordSize = System_SFile::LoadLE16(bytes);
    record.version = bytes[2];
    record.reserved = bytes[3];
    record.extendedFlags = System_SFile::LoadLE32(bytes + 4);
    record.deltaSize = System_SFile::LoadLE32(bytes + 8);
    memcpy(record.deltaMD5, bytes + 12, sizeof(record.deltaMD5));
    return record;
}

bool ReadAndInitializeMetadata(StackedHandle* handle, uint32_t openFlags)
{
    // Other files (a base file on disk, say) have nothing to read.
    if (handle == nullptr || handle->stack == nullptr || !(handle->stack->flags & STACK_METADATA))
        return true;
    if (handle->archivePtr == nullptr || handle->archivePtr->m_storageHandle == nullptr) {
        KESTRAVE_ASSERT_FAILED("handle->archivePtr && handle->archivePtr->m_hsfile", "");
        return false;
    }
    // In archives with chunk MD5s the record and the patch are checked chunk by chunk from here
    // on; the handler made for that is handed on to the delta layer, or deleted on failure.
    StackedHandleRef verify;
    const uint32_t chunk = handle->archivePtr->m_rawChunkMD5Size;
    const bool attached = chunk > 0 && handle->ioHandler == nullptr;
    if (attached && !AttachMD5Verify(handle, chunk, 0, &verify))
        return false;
    const auto dropAttached = [&]() {
        if (!attached)
            return false;
        delete handle->ioHandler;
        handle->ioHandler = nullptr;
        handle->readHook = nullptr;
        handle->writeHook = nullptr;
        return false;
    };
    uint8_t bytes[kMetadataReadSize] = {};
    uint32_t count = 0;
    if (!ReadRecord(handle, bytes, &count))
        return dropAttached();
    // The delta size and MD5 end at byte 28: a shorter record leaves them unread.
    if (count < kMetadataRecordSize) {
        ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - read incomplete %d",
                          "ReadAndInitializeMetadata", int32_t(count));
        return dropAttached();
    }
    const FileMetadata record = DecodeFileMetadata(bytes);
    if (record.version != 0 || record.extendedFlags != IS_DELTA_FILE) {
        ReportErrorFormat(SFILE_ERROR_PATCH_FAILED, "%s - meta corrupted %u %d",
                          "ReadAndInitializeMetadata", unsigned(record.version),
                          int32_t(record.extendedFlags));
        return dropAttached();
    }
    // The layers above read the listed file: they see its entry, not the patch's.
    const System_SFile::BlockEntry listed = handle->block;
    handle->stack = GetIOStack(DeltaStackWord(handle->stack));
    StackParms parms = {};
    parms.op = kOpOpen;
    parms.handle = handle;
    parms.name = handle->name;
    parms.flags = kOpenInitialised | (RawDeltaMode(handle, openFlags) ? kOpenRawDelta : 0);
    parms.block = &listed;
    parms.blockIndex = handle->blockIndex;
    parms.buffer = bytes;
    parms.amount = kMetadataRecordSize;
    return SendHandleRequest(handle, &parms);
}

const IOStackLayer s_metadataLayer = {
    STACK_METADATA,
    nullptr,
    {Open, nullptr, Read, nullptr, nullptr, GetSize, nullptr, nullptr, nullptr, nullptr, nullptr}};

} // namespace System_Tesral
