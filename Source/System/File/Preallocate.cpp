// Preallocation of an open file: the fast method reserves the blocks through the file system, the
// slow one writes zeros chunk by chunk with an optional progress callback that may cancel (with
// kPreallocSizeFirst, below the wanted size, set first).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "System/Debug/Assert.h"
#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/Memory/Memory.h"

namespace Kestrave::File {

namespace {
// Brings an open stream to the size in its parameters and records the outcome in params->state.
// The parameters are initialised first, then given a size and options. PreallocateFast leaves the
// state untouched when it fails, so the slow method can follow with the same parameters.
// PreallocateSlow shortens a longer file, or writes zeros from the present end onward, leaving
// existing content alone.
constexpr int32_t kDefaultChunk = 1000000;
constexpr int32_t kMaxChunk = 100000000;
} // namespace

// Size and options are set after this call, which resets them. The pending state remains until a
// method finishes or is canceled.
void InitPreallocParams(PreallocParams* params)
{
    if (!params)
        return;
    params->size = 0;
    params->state = kPreallocPending;
    params->progress = nullptr;
    params->param = nullptr;
    params->chunkSize = kDefaultChunk;
    params->flags = 0;
}

bool PreallocateFast(StreamRecord* stream, PreallocParams* params)
{
    // Needs an effective user of root; this refusal sets no error code.
    if (geteuid() != 0 || !stream || !params || stream->filefd < 0)
        return false;
    int fd = stream->filefd;
    // fallocate reserves the blocks and sets the size; a file system that cannot reserve refuses
    // here and the caller falls back to writing.
    using System_File::FileCall;
    // fallocate rejects a length of 0, so an empty size goes straight to ftruncate.
    if (params->size > 0 && fallocate(fd, 0, 0, params->size) != 0)
        return System_File::FailCall(FileCall::transfer, errno,
                                     "PreallocateFast/Posix - preallocate - %s", stream->path);
    // fallocate never shortens a file, so this sets the exact end when the file was longer than
    // the wanted size.
    if (ftruncate(fd, params->size) != 0)
        return System_File::FailCall(FileCall::transfer, errno,
                                     "PreallocateFast/Posix - truncate - %s", stream->path);
    stream->infoValid = false;
    params->state = kPreallocFast;
    return true;
}

bool PreallocateSlow(StreamRecord* stream, PreallocParams* params)
{
    PreallocParams* parms = params;
    if (!stream || !parms) {
        System_File::SetCode(kErrorInvalid);
        return false;
    }
    // A chunk size of 0 becomes 1000000 and 200000000 becomes 100000000, which also keeps each
    // count within int32_t.
    int64_t chunk = std::clamp<int64_t>(parms->chunkSize, kDefaultChunk, kMaxChunk);
    int64_t current = GetStreamInfo(stream)->size;
    if (current < 0) {
        System_File::SetCode(kErrorInvalid);
        return false;
    }
    // Shrinking needs no zeros and makes no progress call.
    if (parms->size < current) {
        if (!SetEOF(stream, parms->size, 0))
            return false;
        parms->state = kPreallocWritten;
        return true;
    }

    // current keeps the old end after SetEOF, so the loop still writes zeros over the whole added
    // range.
    if (current < parms->size && (parms->flags & kPreallocSizeFirst) &&
        !SetEOF(stream, parms->size, 0)) {
        System_File::SetCode(kErrorNotSupported);
        System_File::PushFileError(kErrorNotSupported, "PreallocateSlow - filewrite - %s",
                                   stream->path);
        return false;
    }
    char* zeros = nullptr;
    if (current < parms->size) {
        zeros = static_cast<char*>(Kestrave::Memory::Allocate(static_cast<uint32_t>(chunk),
                                                              Kestrave::Memory::kZeroFill, __FILE__,
                                                              __LINE__, "PreallocateSlow"));
        if (!zeros) {
            System_File::SetCode(kErrorInvalid);
            return false;
        }
    }
    bool ok = true;
    while (current < parms->size) {
        // The last chunk is cut to fit: growing from 0 to 2500000 with the default chunk writes
        // 1000000, 1000000 and 500000 bytes.
        int32_t count = static_cast<int32_t>(std::min(chunk, parms->size - current));
        if (!WriteAt(stream, zeros, current, &count, 0)) {
            System_File::SetCode(kErrorNotSupported);
            System_File::PushFileError(kErrorNotSupported, "PreallocateSlow - filewrite - %s",
                                       stream->path);
            ok = false;
            break;
        }
        int64_t bytesWritten = current + count;
        KESTRAVE_ASSERT(bytesWritten <= parms->size);
        current = bytesWritten;
        // Called after each chunk with the size reached so far. Returning false cancels even after
        // the last chunk, and the bytes already written stay in the file.
        if (parms->progress && !parms->progress(current, parms->param)) {
            parms->state = kPreallocCanceled;
            System_File::SetCode(kErrorNotSupported);
            System_File::PushFileError(kErrorNotSupported, "PreallocateSlow - canceled - %s",
                                       stream->path);
            ok = false;
            break;
        }
    }
    if (zeros)
        Kestrave::Memory::Free(zeros, 0, __FILE__, __LINE__, "PreallocateSlow");
    // A file already at the wanted size arrives here without a buffer or a write and counts as
    // written. After a failed write the state keeps its earlier value.
    if (ok)
        parms->state = kPreallocWritten;
    return ok;
}

} // namespace Kestrave::File
