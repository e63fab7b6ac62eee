// The direct-file layer: a handle over a file opened through the core file functions, on the
// current file stack or, when the opener asks for it, on the local stack below streaming.
#include <cstdlib>
#include <cstring>

#include "Packages/Tesral/IO/Layers/BasicLayers.h"
#include "System/File/File.h"
#include "System/File/StackedFile.h"

namespace System_Tesral {

namespace {

bool Open(const IOStackLayer*, StackParms* parms)
{
    // An explicit path wins over the name. With neither, the open fails before the handle is
    // touched.
    const char* path = parms->path != nullptr ? parms->path : parms->name;
    if (path == nullptr)
        return false;
    Kestrave::File::StackedFileRef stack;
    if (parms->localOnly)
        Kestrave::File::GetLocalFileStack(&stack);
    else
        Kestrave::File::GetFileStack(&stack);
    Kestrave::File::StreamRecord* stream = nullptr;
    if (!Kestrave::File::Open(&stack, path, parms->flags, &stream))
        return false;
    StackedHandle* handle = parms->handle;
    handle->stream = stream;
    Kestrave::File::FileInfo info = {};
    // Failing to get the file info does not fail the open: both block sizes then keep the values
    // they had.
    if (Kestrave::File::GetFileInfo(stream, &info)) {
        handle->block.sizealloc = info.size;
        handle->block.size = info.size;
    }
    // The handle owns this copy, which Close releases with free, so the caller's string need not
    // outlive the call.
    handle->name = strdup(path);
    handle->position = 0;
    return true;
}

bool Close(const IOStackLayer*, StackParms* parms)
{
    StackedHandle* handle = parms->handle;
    free(handle->name);
    // Cleared because a failed stream close returns with the handle still in use; a second Close
    // then frees null, which is harmless.
    handle->name = nullptr;
    if (!Kestrave::File::Close(handle->stream))
        return false;
    handle->stream = nullptr;
    return true;
}

bool Read(const IOStackLayer*, StackParms* parms)
{
    int32_t count = int32_t(parms->amount);
    const bool result =
        Kestrave::File::ReadAt(parms->handle->stream, parms->buffer, parms->offset, &count, 0);
    // The count is copied back on failure too: if 100 bytes are asked for and ReadAt leaves 40 in
    // count, the caller sees 40 beside the result.
    parms->amount = uint32_t(count);
    return result;
}

bool Write(const IOStackLayer*, StackParms* parms)
{
    int32_t count = int32_t(parms->amount);
    // Writes at the request's own offset; the handle's position is neither used nor advanced here.
    const bool result =
        Kestrave::File::WriteAt(parms->handle->stream, parms->buffer, parms->offset, &count, 0);
    parms->amount = uint32_t(count);
    return result;
}

bool Flush(const IOStackLayer*, StackParms* parms)
{
    return Kestrave::File::Flush(parms->handle->stream);
}

bool GetSize(const IOStackLayer*, StackParms* parms)
{
    // The size goes back in the offset field, taken from the stream because Write and SetSize
    // leave the block sizes from Open unchanged.
    parms->offset = Kestrave::File::GetStreamInfo(parms->handle->stream)->size;
    return true;
}

bool SetSize(const IOStackLayer*, StackParms* parms)
{
    // Here the offset is the new end of the file.
    return Kestrave::File::SetEOF(parms->handle->stream, parms->offset, 0);
}

bool SetPosition(const IOStackLayer*, StackParms* parms)
{
    return Kestrave::File::SetPos(parms->handle->stream, parms->offset, 0);
}

bool Reopen(const IOStackLayer*, StackParms* parms)
{
    // Passes the address of the handle's stream field, so the call can replace the pointer stored
    // there.
    return Kestrave::File::Reopen(&parms->handle->stream);
}

} // namespace

// Entries are matched to requests by position, so their order matters. None of them calls
// PassDown: requests end at this layer.
const IOStackLayer s_directLayer = {
    STACK_DIRECT,
    nullptr,
    {Open, Close, Read, Write, Flush, GetSize, SetSize, SetPosition, Reopen, nullptr, nullptr}};

} // namespace System_Tesral
