// The syncs behind durable creation, replacement and removal (see Durable.h).
#include "Platform/Durable/Durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace Platform::Durable {

namespace {

// The folder part of a path: "." for a bare name, "/" for a name right below the root.
std::string FolderOf(const char* path)
{
    const std::string text(path);
    const size_t slash = text.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    // "a/b" gives "a".
    return text.substr(0, slash);
}

// The caller owns the returned descriptor and must close it; a negative result leaves the reason
// in errno.
int OpenFolder(int at, const char* path)
{
    int folder;
    do
        folder = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (folder < 0 && errno == EINTR);
    return folder;
}

// Syncs the folder holding name below at (the folder at itself for a bare name).
bool SyncFolderOfAt(int at, const char* name)
{
    const std::string folderPath = FolderOf(name);
    // A real folder descriptor can be synced directly. AT_FDCWD is only a marker that fsync cannot
    // take, so for it "." is opened below.
    if (folderPath == "." && at != AT_FDCWD)
        return SyncFolder(at);
    const int folder = OpenFolder(at, folderPath.c_str());
    if (folder < 0)
        return false;
    const bool synced = SyncFolder(folder);
    // close may overwrite errno, so the reason of a failed sync is saved across it.
    const int error = errno;
    close(folder);
    errno = error;
    return synced;
}

// Compares descriptors and text, not the folders themselves. "a/x" and "./a/y" count as different,
// which costs one extra sync but skips none that is needed.
bool SameFolder(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (fromFolder != toFolder)
        return false;
    return FolderOf(from) == FolderOf(to);
}

} // namespace

bool SyncFile(int descriptor)
{
    int result;
    do
        result = fsync(descriptor);
    while (result != 0 && errno == EINTR);
    return result == 0;
}

bool StartWriteback(int descriptor, int64_t offset, int64_t length)
{
    // This starts the writing of dirty pages without waiting for it and without flushing metadata,
    // so it does not replace SyncFile.
    return sync_file_range(descriptor, offset, length, SYNC_FILE_RANGE_WRITE) == 0;
}

bool SyncFolder(int folder)
{
    return SyncFile(folder);
}

bool SyncFolderOf(const char* path)
{
    return SyncFolderOfAt(AT_FDCWD, path);
}

bool Rename(const char* from, const char* to)
{
    return RenameAt(AT_FDCWD, from, AT_FDCWD, to);
}

// False does not prove that nothing happened: the rename may have taken effect and a folder sync
// failed after it. The target folder is synced first, and the source folder only when it differs.
bool RenameAt(int fromFolder, const char* from, int toFolder, const char* to)
{
    if (renameat(fromFolder, from, toFolder, to) != 0)
        return false;
    if (!SyncFolderOfAt(toFolder, to))
        return false;
    if (SameFolder(fromFolder, from, toFolder, to))
        return true;
    return SyncFolderOfAt(fromFolder, from);
}

bool Remove(const char* path)
{
    return RemoveAt(AT_FDCWD, path);
}

bool RemoveAt(int folder, const char* name)
{
    // With flags of 0 unlinkat refuses folders. As with RenameAt, a false result can also come
    // from the sync, after the name is already gone.
    if (unlinkat(folder, name, 0) != 0)
        return false;
    return SyncFolderOfAt(folder, name);
}

} // namespace Platform::Durable
