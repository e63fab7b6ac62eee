// POSIX file layer: opening a file into a stream record, with the optional preallocation, the
// exclusive lock of s_lockOnOpen and the open-stream tracking.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "System/Debug/Assert.h"
#include "System/Debug/LeakTracking.h"
#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/File/File_Posix.h"
#include "System/File/File_PosixInternal.h"
#include "System/File/LocalPath.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Kestrave::File {

// Opens a path into a StreamRecord and leaves it ready for the read, write and position handlers.
// PosixOpen turns the mode bits into system flags, opens the file, optionally locks it, and checks
// what was opened before a record is allocated or filled. FillStreamInfo then stores size, time
// and type from the status already taken. Until the record takes over the descriptor, each failure
// path has to close it.
std::atomic<bool> s_lockOnOpen{false};
// Asked by FillStreamInfo whether a stream's sizes must be left alone; null means no hooks are
// set.
std::atomic<const StreamingHooks*> s_streamingHooks{nullptr};

// LOCK_NB makes a held lock fail at once instead of blocking the open. The lock goes with the open
// file, so closing the descriptor gives it up.
bool LockExclusive(int descriptor)
{
    return flock(descriptor, LOCK_EX | LOCK_NB) == 0;
}

} // namespace Kestrave::File

namespace System_File {

using namespace Kestrave::File;

namespace {

// The open-stream report describes a stream by its path between double quotes.
void DescribeStream(const StreamRecord* stream, char* buffer, uint32_t size)
{
    Kestrave::String::Format(buffer, static_cast<int32_t>(size), "\"%s\"",
                             stream && stream->path ? stream->path : "");
}

void RegisterDescriber()
{
    // A static local is initialised once, even with several threads, so repeated opens register
    // the describer a single time.
    static const bool registered = (Kestrave::Debug::SetStreamDescriber(&DescribeStream), true);
    (void)registered;
}

int OpenFlags(uint32_t mode)
{
    // Share bits count as access too: Perm::write with Share::read gives O_RDWR, while Perm::write
    // alone gives O_WRONLY.
    bool write = (mode & (Perm::write | Share::write)) != 0;
    bool read = (mode & (Perm::read | Share::read)) != 0;
    int flags = write && read ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    // createAlways creates even when openExisting is also set.
    if (!(mode & Mode::openExisting) || (mode & Mode::createAlways))
        flags |= O_CREAT;
    if (mode & (Mode::truncate | Mode::createAlways))
        flags |= O_TRUNC;
    // Beside O_CREAT, this makes the open fail with EEXIST when the name is already there.
    if (mode & Mode::createNew)
        flags |= O_EXCL;
    // A stream only reads files: an open for reading never waits on a FIFO or a device and never
    // takes a terminal (what it found is checked once open).
    if (!write)
        flags |= O_NONBLOCK | O_NOCTTY;
    // Descriptors are not inherited by programs the process starts.
    return flags | O_CLOEXEC;
}

// Makes reads on the descriptor wait for data again.
bool ClearNonBlocking(int fd)
{
    // F_SETFL replaces the status flags as a set, so the current ones are read first and only
    // O_NONBLOCK is removed.
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

} // namespace

void FillStreamInfo(StreamRecord* stream, const struct stat& status)
{
    const StreamingHooks* hooks = s_streamingHooks.load(std::memory_order_acquire);
    // A streaming stream whose hook reports a held storage unit keeps its recorded sizes; the time
    // and type below are refreshed regardless.
    bool keepSizes =
        stream->streaming && hooks && hooks->holdsStorageUnit && hooks->holdsStorageUnit(stream);
    if (!keepSizes) {
        stream->info.size = status.st_size;
        stream->info.sparseSize = status.st_size;
    }
    stream->info.modificationTime = StatusTime(status.st_mtim.tv_sec);
    stream->info.time = stream->info.modificationTime;
    stream->info.type = S_ISDIR(status.st_mode) ? kTypeDirectory : kTypeFile;
    stream->infoValid = true;
}

bool PosixOpen(StackedFileRef*, StackRequest* request)
{
    uint32_t mode = request->mode;
    // The outcome comes back through the state: pending or canceled ends the open here, another
    // state goes on to the ordinary open below.
    if ((mode & (Mode::preallocFast | Mode::preallocSlow)) && request->prealloc) {
        OpenPreallocated(request->path, mode, request->prealloc);
        int32_t state = request->prealloc->state;
        if (state == kPreallocPending || state == kPreallocCanceled)
            return false;
    }

    LocalPath path(request->path);
    if (!path.Get()) {
        SetCode(kErrorInvalid);
        return false;
    }
    bool read = (mode & (Perm::read | Share::read)) != 0;
    bool write = (mode & (Perm::write | Share::write)) != 0;
    if (!read && !write) {
        KESTRAVE_ASSERT(read || write);
        SetCode(kErrorInvalid);
        PushFileError(kErrorInvalid, "Posix Open - Bad file mode - %s", path.Get());
        return false;
    }

    // The process umask still takes bits away from 0666, so 022 gives a new file 0644.
    int fd = open(path.Get(), OpenFlags(mode), 0666);
    if (fd < 0) {
        int error = errno;
        return FailCall(FileCall::open, error, "Posix Open (%d) - %s", error, path.Get());
    }

    // Only a writer that does not share reading asks for the lock.
    if ((mode & Perm::write) && !(mode & Share::read) &&
        s_lockOnOpen.load(std::memory_order_acquire) && !LockExclusive(fd)) {
        // Reported before close, which could overwrite errno.
        FailCall(FileCall::open, errno, "Posix Open");
        close(fd);
        return false;
    }

    // A single seek, not O_APPEND: a later SetPos can still move writes elsewhere.
    if (mode & Mode::append)
        lseek(fd, 0, SEEK_END);

    struct stat status;
    // The status comes from the descriptor, so it describes the opened file even if the path is
    // renamed meanwhile. Opening a directory for reading succeeds on Linux, hence the EISDIR
    // refusal here.
    bool statOk = fstat(fd, &status) == 0;
    if (!statOk || S_ISDIR(status.st_mode)) {
        int error = statOk ? EISDIR : errno;
        FailCall(FileCall::status, error, "Posix Read (%d) - File not found - %s", error,
                 path.Get());
        close(fd);
        return false;
    }
    if (!write && (!S_ISREG(status.st_mode) || !ClearNonBlocking(fd))) {
        int error = S_ISREG(status.st_mode) ? errno : EINVAL;
        FailCall(FileCall::status, error, "Posix Read (%d) - Not a regular file - %s", error,
                 path.Get());
        close(fd);
        return false;
    }

    // Linux keeps no per-descriptor "no caching" switch; dropping the file's cached pages is the
    // nearest equivalent.
    if (mode & Mode::nocache)
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    // Only the name goes; the file stays usable through the descriptor until that is closed.
    if (mode & Mode::deleteOnOpen)
        unlink(path.Get());

    StreamRecord* stream = request->stream;
    if (!stream) {
        // Record and path share one block, the path right behind the record: "a/b" adds 3 + 1
        // bytes. A record passed in by the caller keeps its own path and mode.
        size_t size = sizeof(StreamRecord) + path.Length() + 1;
        stream = static_cast<StreamRecord*>(
            Kestrave::Memory::Allocate(static_cast<uint32_t>(size), Kestrave::Memory::kZeroFill,
                                       __FILE__, __LINE__, "StreamRecord"));
        if (!stream) {
            close(fd);
            SetCode(kErrorInvalid);
            return false;
        }
        stream->path = reinterpret_cast<char*>(stream + 1);
        std::memcpy(stream->path, path.Get(), path.Length() + 1);
        stream->mode = static_cast<int32_t>(mode);
    }
    stream->filefd = fd;
    stream->infoValid = false;
    stream->info.name = stream->path;
    FillStreamInfo(stream, status);
    request->stream = stream;
    RegisterDescriber();
    Kestrave::Debug::TrackStream(stream);
    return true;
}

} // namespace System_File
