// Files outside an archive's tables: loose files on disk (asked for by flag, or the members of a
// directory archive) made and deleted, and the archive a view's new member goes into.
#include <algorithm>
#include <cstring>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/TesralErrors.h"
#include "System/Debug/Assert.h"
#include "System/File/File.h"
#include "System/File/FileTypes.h"

namespace System_SFile {

// Creates and deletes files on disk that no archive table lists, and finds the archive that takes
// a view's new member. CreateLooseFile turns a member name into a disk path, makes the parent
// directories and opens a new stacked handle. ResolveCreateTarget builds the prefixed name and
// moves the caller's lock from a view to its parent. RemoveLooseFile tries the plain disk path
// first and then the path inside a directory archive. Creation and deletion report the cause of a
// failure through SFileSetLastError.
bool CreateLooseFile(const char* name, uint32_t flags, HSFile* out)
{
    // Member names separate with '\\'; the disk path takes this system's separator.
    char disk[kLookupPathChars];
    char path[kLookupPathChars];
    // The length must be strictly below the buffer size, because the copy below includes the
    // terminator.
    bool ok = strlen(name) < sizeof disk;
    if (ok) {
        std::replace_copy(name, name + strlen(name) + 1, disk, '\\', '/');
        ok = DiskPathOf(disk, path, sizeof path) && Kestrave::File::CreateParentDirectories(path);
    }
    if (ok) {
        using namespace Kestrave::File;
        uint32_t stack = System_Tesral::STACK_DIRECT;
        if (flags & kOpenLocking)
            stack |= System_Tesral::STACK_LOCKING;
        System_Tesral::OpenRequest request;
        request.name = path;
        request.path = path;
        request.flags = Perm::read | Perm::write | Share::read | Mode::createAlways;
        if (!(flags & Kestrave::Tesral::TSR_ADD_REPLACE))
            request.flags |= Mode::createNew;
        // On success the caller owns the holder through out; on failure it is deleted here and out
        // is left unset.
        auto* holder = new System_Tesral::StackedHandleRef();
        ok = System_Tesral::OpenStackedHandle(holder, stack, nullptr, request);
        if (ok)
            *out = holder;
        else
            delete holder;
    }
    if (!ok)
        SFileSetLastError(Kestrave::Tesral::SFILE_ERROR_FILE_INVALID);
    return ok;
}

// On success the lock may hold another archive than before, so pointers the caller took from it
// earlier must be fetched again.
bool ResolveCreateTarget(System_Tesral::ArchiveLock* lock, const char* name, char* out,
                         int32_t outSize)
{
    bool prefixed = false;
    // The name has to be built while the lock still holds the view, as its prefix would be out of
    // reach after the switch to the parent.
    if (!BuildArchiveFileName(lock->Get(), name, out, outSize, &prefixed))
        return false;
    if (lock->Get()->m_isView) {
        lock->Reset(lock->Get()->m_parent);
        if (!*lock)
            return false;
        if (lock->Get()->m_parent != INVALID_ARCHIVE_HANDLE) {
            KESTRAVE_ASSERT_FAILED("archiveptr->m_parentHSArchive == INVALID_ARCHIVE_HANDLE", "");
            return false;
        }
    }
    return true;
}

// The return value tells whether the request was settled here, and result tells how: 2 for a
// deleted file, 0 for a failure with the last error set. On false, result is not written.
bool RemoveLooseFile(HSArchive handle, const char* name, uint32_t flags, int32_t* result)
{
    char path[kLookupPathChars];
    bool found =
        (flags & kLookupDiskPath) && LooseFileExists(name, kLookupDiskPath, path, sizeof path);
    bool directory = false;
    if (!found && handle != INVALID_ARCHIVE_HANDLE) {
        System_Tesral::ArchiveLock archive(handle, false);
        directory = archive && archive->m_isDirectory;
        char prefixed[kLookupPathChars];
        bool prefixAdded = false;
        found =
            directory &&
            BuildArchiveFileName(archive.Get(), name, prefixed, sizeof prefixed, &prefixAdded) &&
            LooseFileExists(prefixed, kLookupDiskPath, path, sizeof path);
    }
    // A directory archive or a disk-only request has nowhere else to look, so a missing file is
    // answered here as not found instead of being passed back.
    if (!found && !directory && !(flags & kLookupDiskOnly))
        return false;
    *result = 0;
    if (!found)
        SFileSetLastError(Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND);
    else if (Kestrave::File::Delete(path))
        *result = 2;
    else
        SFileSetLastError(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR);
    return true;
}

} // namespace System_SFile
