// POSIX file layer: the position, the end and the cache mode of an open stream.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "System/Debug/Assert.h"
#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/File/File_PosixInternal.h"

namespace System_File {

using namespace Kestrave::File;

namespace {

bool HasDescriptor(const StreamRecord* stream)
{
    if (stream && stream->filefd >= 0)
        return true;
    SetCode(kErrorInvalid);
    return false;
}

} // namespace

bool PosixGetPos(StackedFileRef*, StackRequest* request)
{
    if (!HasDescriptor(request->stream))
        return false;
    off_t position = lseek(request->stream->filefd, 0, SEEK_CUR);
    if (position < 0)
        return FailCall(FileCall::position, errno);
    request->offset = position;
    return true;
}

bool PosixSetPos(StackedFileRef*, StackRequest* request)
{
    if (!HasDescriptor(request->stream))
        return false;
    int origin = request->whence == 0 ? SEEK_SET : request->whence == 1 ? SEEK_CUR : SEEK_END;
    if (lseek(request->stream->filefd, request->offset, origin) < 0)
        return FailCall(FileCall::position, errno);
    return true;
}

bool PosixSetEOF(StackedFileRef*, StackRequest* request)
{
    StreamRecord* stream = request->stream;
    if (!HasDescriptor(stream))
        return false;
    int64_t position = 0;
    if (!Kestrave::File::SetPos(stream, request->offset, request->whence) ||
        !Kestrave::File::GetPos(stream, &position)) {
        SetCode(kErrorInvalid);
        return false;
    }
    if (ftruncate(stream->filefd, position) != 0)
        return FailCall(FileCall::position, errno);
    stream->infoValid = false;
    return true;
}

bool PosixSetCacheMode(StackedFileRef*, StackRequest* request)
{
    uint32_t mode = request->mode;
    KESTRAVE_ASSERT(0 == (mode & ~File::Mode::nocache));
    StreamRecord* stream = request->stream;
    if (!HasDescriptor(stream))
        return false;
    // Linux has no per-descriptor switch: switching caching off writes the data out and drops
    // the file's cached pages; switching it on restores the normal read-ahead.
    Kestrave::File::Flush(stream);
    int advice = (mode & Mode::nocache) ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    return posix_fadvise(stream->filefd, 0, 0, advice) == 0;
}

} // namespace System_File
