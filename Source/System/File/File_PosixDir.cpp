// POSIX file layer: listing a folder. Entries go to the caller's callback in the file system's
// order, each marked as a folder or a file; links are followed unless the caller says not to, and
// entries that are neither (devices, sockets, pipes, dangling links) are left out.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/File/File_PosixInternal.h"
#include "System/File/LocalPath.h"

namespace System_File {

using namespace Kestrave::File;

namespace {

// Closes the listing on every way out.
struct DirCloser
{
    DIR* dir;
    ~DirCloser() { closedir(dir); }
};

enum class EntryKind
{
    Skip,
    File,
    Directory,
    Failed,
};

// The entry's full path: the folder, a '/' unless the folder already ends in one, the name.
void JoinEntry(std::string& full, const LocalPath& folder, const char* name)
{
    full.assign(folder.Get(), folder.Length());
    if (full.empty() || full.back() != '/')
        full.push_back('/');
    full.append(name);
}

EntryKind Classify(const struct dirent* entry, const LocalPath& folder, bool noFollowLinks,
                   std::string& full)
{
    switch (entry->d_type) {
    case DT_DIR:
        return EntryKind::Directory;
    case DT_REG:
        return EntryKind::File;
    case DT_UNKNOWN: {
        // The file system does not report types in its listing: ask for the entry's status.
        JoinEntry(full, folder, entry->d_name);
        struct stat status;
        if (stat(full.c_str(), &status) != 0)
            return EntryKind::Failed;
        if (S_ISDIR(status.st_mode))
            return EntryKind::Directory;
        if (S_ISREG(status.st_mode))
            return EntryKind::File;
        return EntryKind::Skip;
    }
    case DT_LNK: {
        if (noFollowLinks)
            return EntryKind::File;
        JoinEntry(full, folder, entry->d_name);
        char* resolved = realpath(full.c_str(), nullptr);
        if (!resolved)
            return EntryKind::Skip;
        int32_t type = GetFileType(resolved);
        std::free(resolved);
        if (type == kTypeDirectory)
            return EntryKind::Directory;
        if (type == kTypeFile)
            return EntryKind::File;
        return EntryKind::Skip;
    }
    default:
        return EntryKind::Skip;
    }
}

} // namespace

bool PosixProcessDirFast(StackedFileRef*, StackRequest* request)
{
    LocalPath folder(request->path);
    if (!folder.Get()) {
        SetCode(kErrorInvalid);
        return false;
    }
    DIR* dir = opendir(folder.Get());
    if (!dir) {
        int error = errno;
        return FailCall(FileCall::transfer, error, "Posix ProcessDirFast (%d) - %s", error,
                        folder.Get());
    }
    DirCloser closer{dir};
    bool noFollowLinks = request->mode != 0;
    std::string full;

    for (;;) {
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        EntryKind kind = Classify(entry, folder, noFollowLinks, full);
        if (kind == EntryKind::Failed) {
            int error = errno;
            return FailCall(FileCall::transfer, error, "Posix ProcessDirFast (%d) - %s", error,
                            full.c_str());
        }
        if (kind == EntryKind::Skip)
            continue;
        DirEntry record{folder.Get(), name, request->callbackParam, kind == EntryKind::Directory};
        if (!request->callback || !request->callback(&record))
            return false;
    }
    return true;
}

} // namespace System_File
