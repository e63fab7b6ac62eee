// POSIX file layer: reads and writes at the current position or at an offset, looping until the
// whole count is done, the file ends or the system refuses.
#include <unistd.h>

#include <cerrno>

#include "System/Debug/Assert.h"
#include "System/File/FileErrors.h"
#include "System/File/File_PosixInternal.h"

namespace System_File {

using namespace Kestrave::File;

namespace {

// A read or write needs an open stream and a count of 0 or more; otherwise code 8 and nothing
// moved.
bool ValidTransfer(StackRequest* request)
{
    StreamRecord* file = request->stream;
    KESTRAVE_ASSERT(file != NULL && file->filefd != -1);
    if (!file || file->filefd == -1 || request->count < 0) {
        SetCode(kErrorInvalid);
        if (request->count < 0)
            request->count = 0;
        return false;
    }
    return true;
}

// A negative offset selects read, which uses and advances the stream's position; otherwise pread
// leaves that position alone.
bool ReadLoop(StackRequest* request, int64_t offset)
{
    StreamRecord* file = request->stream;
    if (!ValidTransfer(request))
        return false;
    // The count is input and output: bytes wanted now, bytes moved on return.
    int32_t wanted = request->count;
    if (wanted == 0)
        return true;

    char* buffer = static_cast<char*>(request->buffer);
    int32_t done = 0;
    bool ok = true;
    // The system may deliver less than asked. With 10 wanted at offset 100, a first result of 4
    // makes the next call ask for 6 at offset 104.
    while (done < wanted) {
        size_t left = static_cast<size_t>(wanted - done);
        ssize_t got = offset < 0 ? read(file->filefd, buffer + done, left)
                                 : pread(file->filefd, buffer + done, left, offset);
        if (got < 0) {
            // A signal arrived before any data moved, so the same call is repeated.
            if (errno == EINTR)
                continue;
            int error = errno;
            ok = FailCall(FileCall::transfer, error, "Posix Read (%d) - %s", error, file->path);
            break;
        }
        // The end of the file is recorded as an error, yet ok stays true: with 10 wanted and 6
        // left, the caller gets true and a count of 6. Callers must compare the count to notice a
        // short read.
        if (got == 0) {
            int error = errno;
            FailCall(FileCall::endOfFile, error, "Posix Read (%d) - End of File - %s", error,
                     file->path);
            break;
        }
        done += static_cast<int32_t>(got);
        if (offset >= 0)
            offset += got;
    }
    // Also set after a failure, so bytes read before the error are still reported.
    request->count = done;
    return ok;
}

// Unlike ReadLoop, a short transfer returns false; the count still tells how much was written.
bool WriteLoop(StackRequest* request, int64_t offset)
{
    StreamRecord* file = request->stream;
    if (!ValidTransfer(request))
        return false;
    int32_t wanted = request->count;
    if (wanted == 0)
        return true;

    const char* buffer = static_cast<const char*>(request->buffer);
    int32_t done = 0;
    while (done < wanted) {
        size_t left = static_cast<size_t>(wanted - done);
        ssize_t put = offset < 0 ? write(file->filefd, buffer + done, left)
                                 : pwrite(file->filefd, buffer + done, left, offset);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            FailCall(FileCall::transfer, error, "Posix Write (%d) - %s", error, file->path);
            break;
        }
        // Leaving the loop here keeps a write that makes no progress from repeating forever.
        if (put == 0) {
            int error = errno;
            FailCall(FileCall::wroteNothing, error, "Posix Write (%d) - %s", error, file->path);
            break;
        }
        done += static_cast<int32_t>(put);
        if (offset >= 0)
            offset += put;
    }
    // Behind the write: an information request that ran meanwhile may have read the old size.
    file->infoValid = false;
    request->count = done;
    return done == wanted;
}

} // namespace

bool PosixRead(StackedFileRef*, StackRequest* request)
{
    // -1 stands for the current position.
    return ReadLoop(request, -1);
}

bool PosixReadAt(StackedFileRef*, StackRequest* request)
{
    return ReadLoop(request, request->offset);
}

bool PosixWrite(StackedFileRef*, StackRequest* request)
{
    return WriteLoop(request, -1);
}

bool PosixWriteAt(StackedFileRef*, StackRequest* request)
{
    // pwrite does not move the stream's position, so a following PosixWrite continues where it
    // would have without this call.
    return WriteLoop(request, request->offset);
}

} // namespace System_File
