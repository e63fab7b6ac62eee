// Opening archives: the storage file or directory behind a name, the archive object with its
// slot, and views.
#include "Packages/Tesral/Archive/ArchiveOpen.h"

#include <algorithm>
#include <cstring>

#include "Packages/Tesral/Archive/ArchiveScan.h"
#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "System/String/Path.h"
#include "System/String/String.h"

using System_SFile::Archive;
using System_Tesral::ReportErrorFormat;
using System_Tesral::StackedHandleRef;

namespace {

// The archive's storage as the archive functions flush and purge it.
class StorageOfArchive : public System_SFile::ArchiveStorage
{
public:
    explicit StorageOfArchive(Archive* archive) : m_archive(archive) {}

    bool Flush() override
    {
        StackedHandleRef holder(m_archive->m_storageHandle);
        return System_Tesral::StackedFlush(&holder);
    }
    void PurgeCache() override
    {
        System_Tesral::StackParms parms = {};
        parms.op = System_Tesral::kOpPurgeCache;
        System_Tesral::SendHandleRequest(m_archive->m_storageHandle, &parms);
    }

private:
    // Not owned: the archive holds this object in its m_storage. The handle is read from the
    // archive on each call, so a handle replaced there later is used without rebuilding this
    // object.
    Archive* m_archive;
};

} // namespace

std::unique_ptr<System_SFile::ArchiveStorage> MakeArchiveStorage(Archive* archive)
{
    return std::make_unique<StorageOfArchive>(archive);
}

namespace {

bool NotFound(const char* name)
{
    ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND,
                      "SFileOpenArchive - SFILE_ERROR_FILE_NOT_FOUND - %s", name);
    return false;
}

// '/' becomes '\\' and the text ends in one '\\'; false when it does not fit.
bool ToArchivePath(const char* path, char* out, size_t size)
{
    const size_t length = Kestrave::String::Length(path);
    // The 2 covers a separator that may be added and the terminator. It is asked for even when the
    // path already ends in a separator: a text of 6 characters needs a buffer of 8 bytes either
    // way.
    if (length + 2 > size)
        return false;
    for (size_t i = 0; i < length; ++i)
        out[i] = path[i] == '/' ? '\\' : path[i];
    size_t end = length;
    // An empty path becomes a single separator. The closing separator lets SFileOpenArchiveView
    // append a sub-path to m_fullPath or m_subPath without adding one.
    if (end == 0 || out[end - 1] != '\\')
        out[end++] = '\\';
    out[end] = '\0';
    return true;
}

// Write permission opens for appending; without it the file must exist and is opened for reading.
// Other openers may read in both cases, and may write when the caller passes
// SFILE_ARCHIVE_SHARE_WRITE.
uint32_t StorageMode(uint32_t flags)
{
    using namespace Kestrave::File;
    uint32_t mode = (flags & System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION)
                        ? Perm::read | Perm::write | Share::read | Mode::append
                        : Perm::read | Share::read | Mode::openExisting;
    if (flags & System_SFile::SFILE_ARCHIVE_SHARE_WRITE)
        mode |= Share::write;
    return mode;
}

// Builds the archive over an open storage. Until the handle is claimed the object is plain memory
// and is deleted directly; after that it is given up through its reference. out is written on
// success alone, so a failed open leaves the caller's value there.
bool OpenArchiveWorker(const StackedHandleRef& storage, const char* name, uint32_t priority,
                       uint32_t flags, HSArchive* out)
{
    auto* archive = new Archive();
    archive->m_priority = priority;
    archive->m_flags = flags;
    Kestrave::String::Copy(archive->m_name, name, sizeof(archive->m_name));
    const HSArchive handle = System_Tesral::ClaimArchiveHandle(archive, "SFileOpenArchive", name);
    if (handle == INVALID_ARCHIVE_HANDLE) {
        delete archive;
        return false;
    }
    archive->m_storageHandle = storage.Get();
    System_Tesral::StackedHandle::AddRef(archive->m_storageHandle);
    archive->m_storage = std::make_unique<StorageOfArchive>(archive);
    // The scan starts at m_headerOffset, so it must be set before ScanForArchive; Scanner::Take
    // later replaces both values with the position and end of the archive found.
    archive->m_headerOffset = 0;
    archive->m_archiveEnd = 0;
    // The opener's reference goes with a failed scan, and the archive with it.
    if (!System_SFile::ScanForArchive(archive, flags)) {
        System_Tesral::RemoveExternalArchiveRef(archive);
        return false;
    }
    *out = handle;
    return true;
}

// An archive in another writer's session is refused with that reason: its header is marked and
// its tables are being overwritten, which is no damage.
bool BeingChanged(const char* path)
{
    if (!System_SFile::InAnotherWritersSession(path, 0))
        return false;
    ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
                      "SFileOpenArchive - archive \"%s\" is being changed by another writer", path);
    return true;
}

bool OpenArchiveStorage(const char* path, uint32_t priority, uint32_t flags, HSArchive* out)
{
    StackedHandleRef storage;
    System_Tesral::OpenRequest request;
    request.name = path;
    request.path = path;
    request.flags = StorageMode(flags);
    // Before the storage is opened: a restore sets the file's size, which a storage opened
    // already would not see (a writer killed after its commit leaves a smaller file behind).
    const System_SFile::CheckpointRestore restore = System_SFile::RestoreArchiveCheckpoint(path);
    // A session that began after this look shows as a header that the scan does not find.
    if (restore == System_SFile::CheckpointRestore::Held && BeingChanged(path))
        return false;
    if (!System_Tesral::OpenStackedHandle(&storage, System_Tesral::STACK_DIRECT, nullptr,
                                          request)) {
        // The open gives no reason, so the error stack is searched: an open-failed file error is
        // reported as SFILE_ERROR_OPEN_FAILED, and anything else counts as a missing file.
        if (Kestrave::Debug::ForEachError(Kestrave::Debug::GetErrorStack(),
                                          Kestrave::File::kErrorCategory,
                                          Kestrave::File::kErrorOpenFailed, nullptr, nullptr)) {
            ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_OPEN_FAILED,
                              "SFileOpenArchive - Open Failed - %s", path);
            return false;
        }
        return NotFound(path);
    }
    if (OpenArchiveWorker(storage, path, priority, flags, out))
        return true;
    // Called for its report: the open has failed whatever the answer is, but another writer's
    // session explains a header or tables that the scan rejected.
    BeingChanged(path);
    return false;
}

bool OpenDirectoryArchive(const char* path, uint32_t priority, uint32_t flags, HSArchive* out)
{
    char absolute[System_SFile::kArchivePathChars];
    if (!Kestrave::File::MakeAbsolutePath(path, absolute, sizeof(absolute), false))
        Kestrave::String::Copy(absolute, path, sizeof(absolute));
    // A directory archive gets no storage handle and no header scan. m_isDirectory and the path in
    // m_fullPath are what SFileOpenArchiveView works from.
    auto* archive = new Archive();
    archive->m_priority = priority;
    archive->m_flags = flags;
    archive->m_isDirectory = true;
    if (!ToArchivePath(absolute, archive->m_fullPath, sizeof(archive->m_fullPath))) {
        delete archive;
        return NotFound(path);
    }
    const HSArchive handle = System_Tesral::ClaimArchiveHandle(archive, "SFileOpenArchive", path);
    if (handle == INVALID_ARCHIVE_HANDLE) {
        delete archive;
        return false;
    }
    *out = handle;
    return true;
}

} // namespace

void SFileInitArchiveOptions(System_SFile::SFileArchiveOptions* options)
{
    *options = System_SFile::SFileArchiveOptions();
}

// Takes the name as it stands first and falls back to the base path if nothing is there. The kind
// of the path found then selects the storage or the directory opener, so a name that exists as
// given wins over the same name under the base path.
bool SFileOpenArchive(const char* name, uint32_t priority, uint32_t flags, HSArchive* out)
{
    if (!out)
        KESTRAVE_ASSERT_FAILED("handle", "");
    if (!name)
        KESTRAVE_ASSERT_FAILED("archivename != NULL", "");
    else if (!*name)
        KESTRAVE_ASSERT_FAILED("*archivename != 0", "");
    // Stops the open where execution continues after a failed assert. With these arguments *out is
    // left untouched; on later failures it holds INVALID_ARCHIVE_HANDLE.
    if (!out || !name || !*name)
        return false;
    *out = INVALID_ARCHIVE_HANDLE;
    char path[System_SFile::kArchivePathChars];
    // A cut name could name another file.
    if (Kestrave::String::Length(name) >= sizeof(path))
        return NotFound(name);
    Kestrave::String::Copy(path, name, sizeof(path));
    int32_t type = Kestrave::File::GetFileType(path);
    if (type == Kestrave::File::kTypeNone) {
        if (Kestrave::File::GetRootLength(name) != 0)
            return NotFound(name);
        char joined[System_SFile::kArchivePathChars];
        Kestrave::Lock::Mutex* mutex = SFileGetGlobalsMutex();
        // basePath belongs to the shared globals, so the join and the report of a failed join,
        // which both read it, stay inside the mutex. The code after it works with the local copy
        // in joined.
        Kestrave::Lock::MutexEnter(mutex);
        const char* basePath = System_TSRGlobals::GetGlobals()->basePath;
        bool fits = Kestrave::Path::Join(joined, sizeof(joined), basePath, name);
        if (!fits)
            Kestrave::Path::FailJoin("SFileOpenArchive", basePath, name, sizeof(joined));
        Kestrave::Lock::MutexLeave(mutex);
        if (!fits)
            return NotFound(name);
        if (!Kestrave::File::MakeAbsolutePath(joined, path, sizeof(path), false))
            Kestrave::String::Copy(path, joined, sizeof(path));
        type = Kestrave::File::GetFileType(path);
    }
    if (type == Kestrave::File::kTypeFile)
        return OpenArchiveStorage(path, priority, flags, out);
    if (type == Kestrave::File::kTypeDirectory)
        return OpenDirectoryArchive(path, priority, flags, out);
    return NotFound(name);
}

bool SFileOpenArchiveView(HSArchive handle, const char* subPath, uint32_t priority, HSArchive* out)
{
    if (!out)
        KESTRAVE_ASSERT_FAILED("handle", "");
    if (!subPath)
        KESTRAVE_ASSERT_FAILED("subpath", "");
    else if (subPath[0] == '\0')
        KESTRAVE_ASSERT_FAILED("subpath[0] != '\\0'", "");
    if (!out || !subPath || subPath[0] == '\0')
        return false;
    *out = INVALID_ARCHIVE_HANDLE;
    System_Tesral::ArchiveLock parent(handle, false);
    if (!parent)
        return false;
    char joined[System_SFile::kArchivePathChars];
    if (parent->m_isDirectory) {
        // The full name keeps '\\' separators; the file functions here take '/'.
        Kestrave::String::Format(joined, "%s%s", parent->m_fullPath, subPath);
        std::replace(joined, joined + Kestrave::String::Length(joined), '\\', '/');
        return SFileOpenArchive(joined, priority, parent->m_flags, out);
    }
    if (parent->m_isView) {
        Kestrave::String::Format(joined, "%s%s", parent->m_subPath, subPath);
        return SFileOpenArchiveView(parent->m_parent, joined, priority, out);
    }
    auto* view = new Archive();
    view->m_priority = priority;
    view->m_flags = parent->m_flags;
    view->m_isView = true;
    if (!ToArchivePath(subPath, view->m_subPath, sizeof(view->m_subPath))) {
        delete view;
        return false;
    }
    char names[2 * System_SFile::kArchivePathChars + 4];
    Kestrave::String::Format(names, "%s / %s", parent->m_name, subPath);
    const HSArchive viewHandle =
        System_Tesral::ClaimArchiveHandle(view, "SFileOpenArchiveView", names);
    if (viewHandle == INVALID_ARCHIVE_HANDLE) {
        delete view;
        return false;
    }
    // The parent must outlive the view, which keeps its handle and shares its storage. The
    // reference is taken after the claim, so the failure paths above have nothing to give back.
    System_Tesral::AddInternalArchiveRef(parent.Get());
    view->m_parent = handle;
    Kestrave::String::Copy(view->m_name, parent->m_name, sizeof(view->m_name));
    Kestrave::String::Copy(view->m_fullPath, view->m_subPath, sizeof(view->m_fullPath));
    // The format values are copied, so the view can answer for them without going to the parent;
    // later changes to these fields in the parent do not reach it.
    view->m_header = parent->m_header;
    std::memcpy(view->m_headerBytes, parent->m_headerBytes, sizeof(view->m_headerBytes));
    view->m_headerOffset = parent->m_headerOffset;
    view->m_archiveEnd.store(parent->m_archiveEnd.load());
    view->m_userDataStart = parent->m_userDataStart;
    view->m_userDataSize = parent->m_userDataSize;
    view->m_sectorSize = parent->m_sectorSize;
    view->m_rawChunkMD5Size = parent->m_rawChunkMD5Size;
    view->m_options = parent->m_options;
    view->m_storageHandle = parent->m_storageHandle;
    System_Tesral::StackedHandle::AddRef(view->m_storageHandle);
    // The storage object is built on the view, so it works through the view's own handle field.
    // Without a storage handle there is nothing to flush, and m_storage stays empty.
    if (view->m_storageHandle)
        view->m_storage = std::make_unique<StorageOfArchive>(view);
    *out = viewHandle;
    return true;
}
