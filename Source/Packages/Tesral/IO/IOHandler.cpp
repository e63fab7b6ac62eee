// The base and whole-file IO handlers of archive members, and the choice of a member's handler.
#include "Packages/Tesral/IO/IOHandler.h"

#include <algorithm>
#include <new>

#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/IO/WriteHandler.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Debug/Assert.h"

namespace System_Tesral {

using Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR;

bool ReadDataHook(IOHandler* handler, void* buffer, int64_t offset, uint32_t* amount)
{
    // The call is virtual, so this one plain function serves each handler class that overrides
    // ReadData.
    return handler->ReadData(buffer, offset, amount);
}

bool InitializeAndReadHook(IOHandler* handler, void* buffer, int64_t offset, uint32_t* amount)
{
    return handler->InitializeAndRead(buffer, offset, amount);
}

bool WriteHook(IOHandler* handler, const void* buffer, int64_t offset, uint32_t amount)
{
    return handler->Write(buffer, offset, amount);
}

IOHandler::IOHandler(StackedHandle* owner, StackedHandle* sourceHandle, int64_t base)
    : handle(owner), source(sourceHandle), baseOffset(base)
{
    // The owner must already exist, since its hooks are set here. They are plain pointers that can
    // be replaced later, as InitializeAndRead does.
    handle->readHook = ReadDataHook;
    handle->writeHook = WriteHook;
}

bool IOHandler::ReadData(void* buffer, int64_t offset, uint32_t* amount)
{
    StackParms parms = {};
    parms.op = kOpRead;
    parms.handle = source.Get();
    parms.buffer = buffer;
    // Offsets are relative to the member. With a base of 4096, a read at 100 goes to 4196 in the
    // source.
    parms.offset = baseOffset + offset;
    parms.amount = *amount;
    // The amount is copied back whether or not the request succeeds, so the caller must look at
    // the result as well.
    bool result = SendHandleRequest(source.Get(), &parms);
    *amount = parms.amount;
    return result;
}

bool IOHandler::InitializeAndRead(void* buffer, int64_t offset, uint32_t* amount)
{
    // The hook is switched before the read, so later reads go straight to ReadData even if this
    // one fails.
    handle->readHook = ReadDataHook;
    return ReadData(buffer, offset, amount);
}

bool IOHandler::GetPhysicalAddressSpan(int64_t* offset, uint32_t* length, bool)
{
    const int64_t size = handle->block.size;
    // For a size of 1000, a range at 900 of length 200 is cut to 100, and one at 1200 becomes an
    // empty range at 1000. Neither case is a failure.
    if (*offset >= size) {
        *offset = size;
        *length = 0;
    } else if (*offset + int64_t(*length) > size) {
        *length = uint32_t(size - *offset);
    }
    return true;
}

bool IOHandler::Write(const void* buffer, int64_t offset, uint32_t amount)
{
    StackParms parms = {};
    parms.op = kOpWrite;
    parms.handle = source.Get();
    // The request has a single buffer pointer for both directions, hence the cast.
    parms.buffer = const_cast<void*>(buffer);
    parms.offset = baseOffset + offset;
    parms.amount = amount;
    return SendHandleRequest(source.Get(), &parms);
}

uint32_t IOHandler::ClampReadAmount(uint32_t amount, const StackedHandle* owner, int64_t position)
{
    const int64_t left = owner->block.size - position;
    if (left <= 0)
        return 0;
    // The minimum is taken in 64 bits and never exceeds the requested amount, so the narrowing
    // loses nothing.
    return uint32_t(std::min<int64_t>(amount, left));
}

void IOHandler::ResetBaseOffset()
{
    // The base is a copy of the block's offset, so a change to that offset reaches the handler
    // only through this call.
    baseOffset = handle->block.offset;
}

void IOHandler::SetExpectedSize(int64_t)
{
    KESTRAVE_ASSERT_FAILED("false", "");
}

namespace {

StackedHandle* StorageHandleOf(const StackedHandle* handle)
{
    // A member without an archive gets a null source, which PerformRead turns into a failed read.
    return handle->archivePtr != nullptr ? handle->archivePtr->m_storageHandle : nullptr;
}

} // namespace

TesralReadHandler::TesralReadHandler(StackedHandle* owner)
    : IOHandler(owner, StorageHandleOf(owner), owner->block.offset)
{}

bool TesralReadHandler::PerformRead(void* buffer, int64_t offset, uint32_t length)
{
    if (!source || source.Get()->stack == nullptr)
        return false;
    // The limit is the stored size, not the logical one. With 100 stored bytes, a read of 20 at 90
    // is refused before anything is requested.
    if (offset < 0 || offset + int64_t(length) > handle->block.sizealloc)
        return false;
    uint32_t amount = length;
    // The qualified call skips virtual dispatch. An unqualified one would land in the override
    // below, which calls PerformRead again without end. A short read counts as a failure.
    return IOHandler::ReadData(buffer, offset, &amount) && amount == length;
}

bool TesralReadHandler::IsStorageStreamed() const
{
    const StackedHandle* storage = source.Get();
    return storage != nullptr && storage->stream != nullptr &&
           GetStreamingSeam().isStreamed(storage->stream);
}

bool TesralReadHandler::ReadData(void* buffer, int64_t offset, uint32_t* amount)
{
    // PerformRead works on its own copy of the length, so the full requested amount is still there
    // for the error report and the error handler.
    if (PerformRead(buffer, offset, *amount))
        return true;
    ReportErrorFormat(SFILE_ERROR_FILE_IO_ERROR, "%s - PerformRead error %lld %d", "ReadData",
                      (long long)offset, int32_t(*amount));
    if (IsStorageStreamed())
        return false;
    // For storage that is not streamed, the member's error handler has the last word: its result
    // becomes the result of the read. Without a handler the read fails.
    return handle->errorHandler != nullptr &&
           handle->errorHandler->HandleNonStreamableFileError(handle, buffer, offset, *amount);
}

bool IsWholeFileMember(uint32_t blockFlags, uint32_t openFlags)
{
    return (blockFlags & kBlockCompressionMask) == 0 || (openFlags & SFILE_OPENFLAG_READWRITE_ONLY);
}

// The handler is chosen from the open flags, first match: writing in place, writing (into a
// writable archive), reading.
size_t IOHandlerSize(uint32_t blockFlags, uint32_t openFlags)
{
    // The size depends on the flags alone and must fit what ConstructIOHandler builds from the
    // same flags, so a new handler class has to be added in both functions.
    const bool whole = IsWholeFileMember(blockFlags, openFlags);
    if (openFlags & kOpenWriteInPlace)
        return whole ? sizeof(TesralInPlaceReadWriteHandler)
                     : sizeof(SectorInPlaceReadWriteHandler);
    if (openFlags & kOpenForWrite)
        return whole ? sizeof(TesralReadWriteHandler) : sizeof(SectorReadWriteHandler);
    return whole ? sizeof(TesralReadHandler) : sizeof(SectorReadHandler);
}

IOHandler* ConstructIOHandler(void* place, StackedHandle* handle, uint32_t openFlags)
{
    // The caller supplies the memory, with room for IOHandlerSize bytes and suitable alignment.
    // The handle's block and archive pointer must be set beforehand, as they decide the class. An
    // object made this way is ended by calling its destructor, not by delete.
    const bool whole = IsWholeFileMember(handle->block.flags, openFlags);
    const bool writable =
        handle->archivePtr != nullptr &&
        (handle->archivePtr->m_flags & System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION);
    if (openFlags & kOpenWriteInPlace) {
        if (whole)
            return new (place) TesralInPlaceReadWriteHandler(handle);
        return new (place) SectorInPlaceReadWriteHandler(handle);
    }
    // Opening for writing in an archive without write permission falls through to a reading
    // handler, whose Write fails for whole files. Writing in place, tested above, does not depend
    // on that permission.
    if ((openFlags & kOpenForWrite) && writable) {
        if (whole)
            return new (place) TesralReadWriteHandler(handle);
        return new (place) SectorReadWriteHandler(handle);
    }
    if (whole)
        return new (place) TesralReadHandler(handle);
    return new (place) SectorReadHandler(handle);
}

} // namespace System_Tesral
