// Creating archives: the storage file, the archive object with its slot, the empty tables and the
// header written at once, so that an archive closed without changes is complete.
#include <algorithm>
#include <cstring>
#include <memory>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Archive/Listfile.h"
#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Packages/Tesral/Archive/WriterLock.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Util/MD5.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"
#include "System/File/File.h"
#include "System/String/String.h"

using System_SFile::Archive;
using System_Tesral::StackedHandleRef;

namespace System_SFile {
// Both public entry points obtain an open storage, SFileCreateArchive by opening the name directly
// and SFileCreateArchiveEx by first making the file and then reopening it, and hand it to
// CreateArchiveWorker. The worker claims the handle, settles options and format version, places
// optional user data in front of the header and writes the header. Only when all that has
// succeeded does it attach the commit callback, the listfile state and the empty tables, and give
// the handle to the caller. Until then the caller's handle stays at INVALID_ARCHIVE_HANDLE.
bool WriteHeader(Archive* archive);
}

namespace {

constexpr uint32_t kNewHashEntries = 0x10000;
constexpr uint32_t kDefaultSectorSize = 4096;
constexpr int32_t kPreallocChunk = 1000000;

// The amount goes in as the wanted length and is compared afterwards, so a short write counts as a
// failure even when the call itself succeeds.
bool WriteStorageAt(const StackedHandleRef& storage, const void* data, int64_t position,
                    uint32_t length)
{
    uint32_t amount = length;
    return System_Tesral::StackedWrite(&storage, data, position, &amount) && amount == length;
}

// Gives the new archive its raw-chunk MD5 size (0 or below: none). Chunk MD5s are written only
// for chunks of more than 16 bytes.
bool ApplyRawChunkSize(Archive* archive, int32_t rawChunk)
{
    if (rawChunk <= 0)
        return true;
    // Negative values have already left above, so the cast is exact. A size of 16 is refused and
    // 17 is the smallest accepted.
    if (uint32_t(rawChunk) <= Kestrave::Util::MD5::SIZE) {
        System_Tesral::ReportErrorFormat(
            Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETERS,
            "SFileCreateArchive - raw-chunk size %d cannot be written (freq > %u)", rawChunk,
            Kestrave::Util::MD5::SIZE);
        return false;
    }
    // The size is kept twice: in the header that goes to disk, and in the archive field that the
    // table writers and the block check read.
    archive->m_header.rawChunkSize = uint32_t(rawChunk);
    archive->m_rawChunkMD5Size = uint32_t(rawChunk);
    return true;
}

// The archive object over an open storage; the handle on success, else 0 (the archive gone).
bool CreateArchiveWorker(const StackedHandleRef& storage, const char* name, uint32_t priority,
                         uint32_t userDataSize, HSArchive* out,
                         const System_SFile::SFileArchiveOptions* options)
{
    auto* archive = new Archive();
    archive->m_priority = priority;
    // The handle is claimed before the storage is attached, so a failure here needs nothing but
    // the delete. From here on, a failure has to go through RemoveExternalArchiveRef instead.
    const HSArchive handle = System_Tesral::ClaimArchiveHandle(archive, "SFileCreateArchive", name);
    if (handle == INVALID_ARCHIVE_HANDLE) {
        delete archive;
        return false;
    }
    archive->m_flags = System_SFile::SFILE_ARCHIVE_WRITE_PERMISSION;
    Kestrave::String::Copy(archive->m_name, name, sizeof(archive->m_name));
    archive->m_storageHandle = storage.Get();
    // The archive keeps a plain pointer, so it takes its own reference, separate from the one held
    // by the caller's storage.
    System_Tesral::StackedHandle::AddRef(archive->m_storageHandle);
    archive->m_storage = MakeArchiveStorage(archive);
    if (options != nullptr) {
        archive->m_options = *options;
    } else {
        archive->m_options = System_SFile::SFileArchiveOptions();
        // The 4096 default applies only when no options are passed; a caller's sectorsize is taken
        // as it stands.
        archive->m_options.sectorsize = kDefaultSectorSize;
    }
    System_SFile::ArchiveHeader& header = archive->m_header;
    const int32_t rawChunk = archive->m_options.rawChunkSize;
    // Raw chunks need the version 3 header, so asking for them selects it even without newFormat:
    // newFormat 0 with a raw chunk size of 16384 gives version 3, while 0 with 0 gives version 1.
    header.version = (archive->m_options.newFormat || rawChunk > 0) ? 3 : 1;
    header.headerSize =
        header.version == 3 ? System_SFile::kHeaderSizeV3 : System_SFile::kHeaderSizeV1;
    archive->m_sectorSize = archive->m_options.sectorsize;
    bool ok = ApplyRawChunkSize(archive, rawChunk);
    if (ok && userDataSize > 0) {
        System_SFile::UserDataHeader userData = {};
        uint8_t bytes[System_SFile::kUserDataHeaderSize];
        // A raw chunk size below zero means none and is clamped first, since -1 cast directly
        // would become 4294967295.
        ok = System_SFile::PlanUserData(userDataSize, uint32_t(std::max(rawChunk, 0)), &userData);
        if (ok) {
            System_SFile::WriteUserDataHeader(userData, bytes);
            ok = WriteStorageAt(storage, bytes, 0, sizeof(bytes));
            archive->m_userDataStart = System_SFile::kUserDataHeaderSize;
            archive->m_userDataSize = userData.userDataSize;
            // The user data header sits at offset 0 and the archive header moves to the planned
            // offset. The storage's dataOffset must follow the same value, and both must be set
            // before the header is written below.
            archive->m_headerOffset = userData.offsetToTSRData;
            storage.Get()->dataOffset = archive->m_headerOffset;
        }
    }
    // An archive without files ends right behind its header, so the end is set before WriteHeader
    // runs.
    archive->m_archiveEnd = archive->m_headerOffset + header.headerSize;
    System_SFile::ResetTablePositions(archive);
    ok = ok && System_SFile::WriteHeader(archive);
    if (!ok) {
        System_Tesral::RemoveExternalArchiveRef(archive);
        return false;
    }
    System_SFile::WriteArchiveCheckpoint(archive);
    System_SFile::ClaimWriteSession(archive);
    // The commit callback is attached only after the header has been written, so the failure path
    // above runs before this function has set it.
    archive->m_closeCallback = System_SFile::WriteArchiveChanges;
    archive->m_listfile = std::make_unique<System_SFile::ListfileState>();
    archive->m_listfileRefcount = 1;
    // A new archive holds no files, so its empty listfile already counts as complete.
    archive->m_listfileComplete = true;
    System_SFile::ResetTables(archive, kNewHashEntries);
    System_SFile::ComputeAppendCursor(archive, header.headerSize);
    *out = handle;
    return true;
}

} // namespace

void SFileInitPreallocParams(Kestrave::File::PreallocParams* params)
{
    *params = Kestrave::File::PreallocParams();
    // State 1 means that the file has not been made; MakeStorageFile changes it to 2 on success.
    params->state = 1;
    params->chunkSize = kPreallocChunk;
}

void SFileInitCreateArchiveParams(SFileCreateArchiveParams* params)
{
    // The mode is an input and must be set before this call. All other fields are reset, so
    // options, priority and user data size have to be filled in afterwards.
    const uint32_t mode = params->mode;
    *params = SFileCreateArchiveParams();
    params->mode = mode;
    SFileInitPreallocParams(&params->prealloc);
}

bool SFileCreateArchive(const char* name, uint32_t priority, uint32_t userDataSize, HSArchive* out,
                        const System_SFile::SFileArchiveOptions* options)
{
    if (!name)
        KESTRAVE_ASSERT_FAILED("archivename", "");
    if (!out)
        KESTRAVE_ASSERT_FAILED("archivehandle", "");
    // Both arguments are tested separately above so that each reports its own assertion; this test
    // then stops the call before either pointer is used.
    if (!name || !out)
        return false;
    *out = INVALID_ARCHIVE_HANDLE;
    using namespace Kestrave::File;
    StackedHandleRef storage;
    System_Tesral::OpenRequest request;
    request.name = name;
    request.path = name;
    request.flags = Perm::read | Perm::write | Share::read | Mode::createAlways | Mode::createNew;
    if (!*name || !System_Tesral::OpenStackedHandle(&storage, System_Tesral::STACK_DIRECT, nullptr,
                                                    request)) {
        System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETERS,
                                         "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s",
                                         name);
        return false;
    }
    if (CreateArchiveWorker(storage, name, priority, userDataSize, out, options))
        return true;
    // This reference is dropped before the delete, so that the file is not still held open from
    // here when it is removed.
    storage.Release();
    Kestrave::File::Delete(name);
    System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETERS,
                                     "SFileCreateArchive - SFILE_ERROR_INVALID_PARAMETERS - %s",
                                     name);
    return false;
}

namespace {

// Makes the storage file of SFileCreateArchiveEx (preallocated when the mode asks) and opens it
// as the archive's storage; the preallocation state tells whether the file was made (2) or not (1).
bool MakeStorageFile(const char* name, SFileCreateArchiveParams* params, StackedHandleRef* storage)
{
    using namespace Kestrave::File;
    const uint32_t preallocBits = Mode::preallocFast | Mode::preallocSlow;
    const uint32_t mode =
        params->mode | Perm::read | Perm::write | Share::read | Mode::createAlways;
    bool made;
    if (mode & preallocBits) {
        made = OpenPreallocated(name, mode, &params->prealloc);
    } else {
        // Without preallocation the file is made by opening and closing a plain stream; the stream
        // is closed before the storage opens the same path.
        StreamRecord* stream = nullptr;
        made = Open(name, mode, &stream);
        if (made)
            Close(stream);
    }
    params->prealloc.state = made ? 2 : 1;
    if (!made)
        return false;
    // The file is made: opened as it is, so that its preallocated size stays.
    System_Tesral::OpenRequest request;
    request.name = name;
    request.path = name;
    // createAlways was added to the mode above, so it has to be masked out again along with the
    // other creating and preallocating bits; the permission and share bits carry over.
    request.flags =
        (mode & ~(preallocBits | Mode::createAlways | Mode::createNew | Mode::truncate)) |
        Mode::openExisting;
    return System_Tesral::OpenStackedHandle(storage, System_Tesral::STACK_DIRECT, nullptr, request);
}

} // namespace

bool SFileCreateArchiveEx(const char* name, HSArchive* out, SFileCreateArchiveParams* params)
{
    if (out != nullptr)
        *out = INVALID_ARCHIVE_HANDLE;
    bool ok = name != nullptr && *name != '\0' && out != nullptr && params != nullptr;
    StackedHandleRef storage;
    // The chain stops at the first failure, so params is not dereferenced when it is null. The
    // options pointer passed here is never null, so the sector size comes from params and not from
    // the worker's default.
    ok = ok && MakeStorageFile(name, params, &storage) &&
         CreateArchiveWorker(storage, name, params->priority, params->userDataSize, out,
                             &params->options);
    if (!ok) {
        // The prefix takes 21 characters and the terminator one, so the 32 extra leave room for a
        // name of kArchivePathChars characters. A null name also ends up here and is printed as
        // empty.
        char message[System_SFile::kArchivePathChars + 32];
        Kestrave::String::Format(message, "SFileCreateArchive - %s", name != nullptr ? name : "");
        Kestrave::Debug::SetLastError(3);
        Kestrave::Debug::PushError(3, message, 1);
        return false;
    }
    return true;
}
