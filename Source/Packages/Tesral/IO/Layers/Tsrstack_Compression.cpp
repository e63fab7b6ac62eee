// The archive-member layer: opens a member of an archive (its block entry, name, archive
// references, IO handler and error handler, all in the handle's allocation) and runs its reads
// and writes through the IO handler at the handle's position.
#include <cstring>
#include <new>

#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "Packages/Tesral/IO/Layers/MD5Verify.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"

namespace System_Tesral {

using Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETER;

namespace {

// Serves as the base of a member's stack: its methods work on the handle and pass nothing further
// down. Open fills the handle, unless a flag says that was done before, and then builds the IO and
// error handlers inside the handle's own allocation. Read and Write go through the handle's hooks
// and move its position on by what was transferred. Close finishes the IO handler, destroys both
// handlers and only then gives up the archive references.
bool TakeArchiveRefs(StackedHandle* handle)
{
    System_SFile::Archive* owner = handle->archivePtr;
    // The parent is looked up only when it differs from the owning archive; otherwise the owner's
    // reference below covers both.
    if (handle->parentArchive != INVALID_ARCHIVE_HANDLE &&
        (owner == nullptr || handle->parentArchive != owner->m_handle)) {
        if (GetArchivePtr(handle->parentArchive, true) == nullptr) {
            // A parent that can't be resolved is cleared, and the owner's reference is not taken.
            handle->parentArchive = INVALID_ARCHIVE_HANDLE;
            return false;
        }
    }
    if (owner != nullptr)
        AddInternalArchiveRef(owner);
    return true;
}

// The first matching case wins: collecting bad sectors goes before repair on demand, which needs
// an archive with raw chunk MD5s and repairOff at 0.
Kestrave::Tesral::TsrErrorHandler* ConstructErrorHandler(StackedHandle* handle, uint32_t flags)
{
    void* place = GetTsrHandleRecordPreallocPart(handle, kPartErrorHandler);
    if (flags & kOpenCollectBadSectors)
        return new (place) Kestrave::Tesral::TsrStandaloneRepairErrorHandler();
    const System_SFile::Archive* archive = handle->archivePtr;
    if (archive != nullptr && archive->m_rawChunkMD5Size >= 1 &&
        System_TSRGlobals::GetGlobals()->repairOff == 0)
        return new (place) Kestrave::Tesral::TsrRepairOnDemandErrorHandler();
    return new (place) Kestrave::Tesral::TsrErrorHandler();
}

bool Open(const IOStackLayer*, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    // A failure here leaves before either handler is built.
    if (!(parms->flags & kOpenInitialised) && !InitializeMemberHandle(handle, parms))
        return false;
    handle->ioHandler = ConstructIOHandler(GetTsrHandleRecordPreallocPart(handle, kPartIOHandler),
                                           handle, parms->flags);
    handle->errorHandler = ConstructErrorHandler(handle, parms->flags);
    return true;
}

bool Close(const IOStackLayer*, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    bool result = true;
    if (handle->ioHandler != nullptr) {
        result = handle->ioHandler->Finish();
        // A member written under chunk MD5s is complete only with its MD5s behind its data.
        result = FinishChunkMD5s(handle->ioHandler->source.Get()) && result;
        // The handler was built by placement in the handle's memory, so it is destroyed explicitly
        // and not deleted. The null pointer keeps a second Close from finishing it again.
        handle->ioHandler->~IOHandler();
        handle->ioHandler = nullptr;
    }
    if (handle->errorHandler != nullptr) {
        handle->errorHandler->~TsrErrorHandler();
        handle->errorHandler = nullptr;
    }
    // The references go last, so the archive is still held while the handlers finish.
    ReleaseArchiveRefs(handle);
    return result;
}

bool Read(const IOStackLayer*, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    const int64_t size = handle->block.size;
    // An offset equal to the size is accepted as the end of the file: with a size of 100, offset
    // 100 passes and 101 is reported.
    if (parms->offset < 0 || parms->offset > size) {
        ReportErrorFormat(SFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)",
                          "tesral_read", (long long)parms->offset, (unsigned long long)size);
        return false;
    }
    if (handle->ioHandler == nullptr || handle->readHook == nullptr)
        return false;
    handle->position = parms->offset;
    uint32_t amount = handle->ioHandler->ClampReadAmount(parms->amount, handle, handle->position);
    // The clamped amount goes back to the caller, so a read across the end succeeds with fewer
    // bytes than asked for.
    parms->amount = amount;
    if (amount == 0)
        return true;
    if (handle->readHook(handle->ioHandler, parms->buffer, handle->position, &amount)) {
        parms->amount = amount;
        handle->position += amount;
        return true;
    }
    // A failed read reports 0 bytes and does not advance the position.
    parms->amount = 0;
    // A repaired range still fails this read: the caller reads again.
    if (handle->errorHandler != nullptr && handle->errorHandler->HandleReadTSRFileError(
                                               handle, parms->buffer, handle->position, &amount))
        return false;
    ReportErrorFormat(SFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d",
                      "tesral_read", (long long)handle->position, int32_t(amount));
    return false;
}

// Writing starts at the handle's position; parms->offset is not looked at.
bool Write(const IOStackLayer*, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    if (handle->ioHandler == nullptr || handle->writeHook == nullptr)
        return false;
    if (handle->writeHook(handle->ioHandler, parms->buffer, handle->position, parms->amount)) {
        handle->position += parms->amount;
        return true;
    }
    // The error handler is told of the failure, but the write fails whatever it does.
    if (handle->errorHandler != nullptr)
        handle->errorHandler->HandleWriteFileError(handle, parms->buffer, handle->position);
    return false;
}

bool Flush(const IOStackLayer*, StackParms* parms)
{
    return parms->handle->ioHandler != nullptr && parms->handle->ioHandler->Finish();
}

bool GetSize(const IOStackLayer*, StackParms* parms)
{
    parms->offset = parms->handle->block.size;
    return true;
}

bool SetSize(const IOStackLayer*, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    const bool grew = parms->offset > handle->block.size;
    // The new size is stored before Grow runs, so the handler can see it. Going from 100 to 60
    // returns at once without a handler; going from 60 to 100 needs one.
    handle->block.size = parms->offset;
    if (!grew)
        return true;
    return handle->ioHandler != nullptr && handle->ioHandler->Grow();
}

bool GetPhysicalAddressSpan(const IOStackLayer*, StackParms* parms)
{
    IOHandler* handler = parms->handle->ioHandler;
    return handler != nullptr &&
           handler->GetPhysicalAddressSpan(&parms->offset, &parms->amount, parms->flags != 0);
}

} // namespace

// Open calls this unless kOpenInitialised is set. A null block keeps the entry already in the
// handle.
bool InitializeMemberHandle(StackedHandle* handle, const StackParms* parms)
{
    if (parms->block != nullptr)
        memcpy(&handle->block, parms->block, sizeof(System_SFile::BlockEntry));
    handle->blockIndex = parms->blockIndex;
    handle->position = 0;
    auto* name = static_cast<char*>(GetTsrHandleRecordPreallocPart(handle, kPartName));
    if (parms->name != nullptr)
        strcpy(name, parms->name);
    handle->name = name;
    return TakeArchiveRefs(handle);
}

// Requests for the null slots fall through to the layer below.
const IOStackLayer s_memberLayer = {STACK_TSR,
                                    nullptr,
                                    {Open, Close, Read, Write, Flush, GetSize, SetSize, nullptr,
                                     nullptr, nullptr, GetPhysicalAddressSpan}};

} // namespace System_Tesral
