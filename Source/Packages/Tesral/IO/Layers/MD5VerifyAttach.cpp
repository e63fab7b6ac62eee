// Verify handles and how they are put under a member: the member's IO handler takes the verify
// handle as its source, and the verify handle reads and writes the stored bytes through a base IO
// handler of its own over the archive's storage.
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/MD5Verify.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Util/MD5.h"
#include "System/Debug/Assert.h"

namespace System_Tesral {

using Kestrave::Tesral::SFILE_ERROR_FILE_INVALID;

namespace {

constexpr uint32_t kDigest = Kestrave::Util::MD5::SIZE;

// The error handler of a verify handle: it is asked for every chunk whose MD5 differs, and
// fetches the chunk again unless repair on demand is off.
Kestrave::Tesral::TsrErrorHandler* NewChunkErrorHandler()
{
    if (System_TSRGlobals::GetGlobals()->repairOff != 0)
        return new Kestrave::Tesral::TsrErrorHandler();
    return new Kestrave::Tesral::TsrRepairOnDemandErrorHandler();
}

} // namespace

bool OpenMD5VerifyHandle(StackedHandle* member, uint32_t chunkSize, uint32_t flags,
                         StackedHandleRef* out)
{
    if (out == nullptr) {
        KESTRAVE_ASSERT_FAILED("handle", "");
        return false;
    }
    StackedHandle* verify = AllocateStackedHandle(nullptr, nullptr, nullptr, 0);
    verify->stack = GetIOStack(STACK_MD5VERIFY);
    StackParms parms = {};
    parms.op = kOpOpen;
    parms.handle = verify;
    parms.flags = flags;
    parms.block = member;
    parms.amount = chunkSize;
    if (!SendHandleRequest(verify, &parms)) {
        FreeStackedHandle(verify);
        return false;
    }
    out->Assign(verify);
    return true;
}

bool AttachMD5Verify(StackedHandle* member, uint32_t chunkSize, uint32_t flags,
                     StackedHandleRef* out)
{
    if (member == nullptr)
        return false;
    if ((flags & kOpenForWrite) && chunkSize <= kDigest) {
        ReportErrorFormat(SFILE_ERROR_FILE_INVALID,
                          "%s - chunk MD5s of %u bytes cannot be written (freq > %u)",
                          "AttachMD5Verify", chunkSize, kDigest);
        return false;
    }
    // A member whose layers below are not open yet (one still to read its metadata record) gets
    // a plain handler over the archive's storage at its stored data; its caller owns it.
    IOHandler* made = nullptr;
    if (member->ioHandler == nullptr) {
        StackedHandle* storage =
            member->archivePtr != nullptr ? member->archivePtr->m_storageHandle : nullptr;
        if (storage == nullptr)
            return false;
        made = new IOHandler(member, storage, member->block.offset);
        member->ioHandler = made;
    }
    if (!OpenMD5VerifyHandle(member, chunkSize, flags, out)) {
        if (made != nullptr) {
            delete made;
            member->ioHandler = nullptr;
            member->readHook = nullptr;
            member->writeHook = nullptr;
        }
        return false;
    }
    StackedHandle* verify = out->Get();
    if (verify->ioHandler != nullptr)
        KESTRAVE_ASSERT_FAILED("!verifyHandle->ioHandler", "");
    if (verify->errorHandler != nullptr)
        KESTRAVE_ASSERT_FAILED("!verifyHandle->errorHandler", "");
    IOHandler* memberHandler = member->ioHandler;
    const int64_t base = memberHandler->baseOffset;
    verify->ioHandler = new IOHandler(verify, memberHandler->source.Get(), base);
    verify->errorHandler = NewChunkErrorHandler();
    if (verify->archivePtr == nullptr)
        verify->archivePtr = member->archivePtr;
    if (verify->name == nullptr)
        verify->name = member->name;
    if (verify->stream == nullptr && memberHandler->source)
        verify->stream = memberHandler->source.Get()->stream;
    SetHandlerSource(member, verify, base);
    SetMD5VerifyBaseOffset(verify, base);
    return true;
}

bool SetHandlerSource(StackedHandle* handle, StackedHandle* source, int64_t baseOffset)
{
    if (handle == nullptr || handle->ioHandler == nullptr)
        return false;
    handle->ioHandler->source.Assign(source);
    handle->ioHandler->baseOffset = baseOffset;
    return true;
}

} // namespace System_Tesral
