// POSIX file layer: copying a file in blocks of 10 MiB, moving it (by rename, or by copy and
// delete across volumes) and testing whether another holder locks it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/File/File_PosixInternal.h"
#include "System/File/LocalPath.h"
#include "System/Memory/Memory.h"

namespace System_File {

using namespace Kestrave::File;

namespace {

constexpr int64_t kCopyBlock = 10485760;

bool SameFile(const char* a, const char* b)
{
    struct stat first;
    struct stat second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Copies the data of one open stream into another; false on any failure.
bool CopyData(StreamRecord* source, StreamRecord* target)
{
    int64_t size = GetStreamInfo(source)->size;
    if (size < 0)
        return false;
    int64_t blockSize = std::max<int64_t>(1, std::min(size, kCopyBlock));
    char* block = static_cast<char*>(Kestrave::Memory::Allocate(static_cast<uint32_t>(blockSize), 0,
                                                                __FILE__, __LINE__, "Copy"));
    if (!block)
        return false;
    bool ok = true;
    for (int64_t position = 0; position < size;) {
        int32_t count = static_cast<int32_t>(std::min(size - position, kCopyBlock));
        // A source that shrinks meanwhile reads nothing at its new end and fails the copy.
        if (!ReadAt(source, block, position, &count, 0) || count == 0) {
            ok = false;
            break;
        }
        if (!WriteAt(target, block, position, &count, 0)) {
            ok = false;
            break;
        }
        position += count;
    }
    Kestrave::Memory::Free(block, 0, __FILE__, __LINE__, "Copy");
    return ok;
}

} // namespace

bool PosixCopy(StackedFileRef*, StackRequest* request)
{
    LocalPath from(request->path);
    LocalPath to(request->path2);
    if (!from.Get() || !to.Get()) {
        SetCode(kErrorInvalid);
        return false;
    }
    // Opening the target would truncate a source that is the same file.
    if (SameFile(from.Get(), to.Get())) {
        SetCode(kErrorOpenFailed);
        return false;
    }

    StreamRecord* source = nullptr;
    if (!Open(from.Get(), Perm::read | Share::read | Mode::openExisting, &source)) {
        SetCode(kErrorNotFound);
        return false;
    }
    uint32_t targetMode = Perm::write | Mode::createAlways;
    if (!request->overwrite)
        targetMode |= Mode::createNew;
    StreamRecord* target = nullptr;
    if (!Open(to.Get(), targetMode, &target)) {
        Close(source);
        SetCode(kErrorOpenFailed);
        return false;
    }

    bool ok = CopyData(source, target);
    Close(source);
    Close(target);
    if (!ok)
        Delete(to.Get());
    return ok;
}

bool PosixMove(StackedFileRef*, StackRequest* request)
{
    LocalPath from(request->path);
    LocalPath to(request->path2);
    if (!from.Get() || !to.Get()) {
        SetCode(kErrorInvalid);
        return false;
    }
    struct stat status;
    if (stat(to.Get(), &status) == 0) {
        SetCode(kErrorInvalid);
        return false;
    }
    // No-replace rename, so that a target made meanwhile is not overwritten; file systems that
    // cannot do that get a plain rename.
    int result = renameat2(AT_FDCWD, from.Get(), AT_FDCWD, to.Get(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS))
        result = rename(from.Get(), to.Get());
    if (result == 0)
        return true;
    if (errno == EXDEV) {
        // Another volume: copy, and remove the source only once the copy is complete.
        if (!Copy(from.Get(), to.Get(), false))
            return false;
        Delete(from.Get());
        return true;
    }
    SetCode(kErrorInvalid);
    return false;
}

bool PosixIsFileLocked(StackedFileRef*, StackRequest* request)
{
    if (GetFileType(request->path) != kTypeFile) {
        SetCode(kErrorInvalid);
        return false;
    }
    StackedFileRef local;
    GetLocalFileStack(&local);
    StreamRecord* stream = nullptr;
    if (Open(&local, request->path, Perm::write | Share::write | Mode::openExisting, &stream)) {
        Close(stream);
        SetCode(kErrorInvalid);
        return false;
    }
    return true;
}

} // namespace System_File
