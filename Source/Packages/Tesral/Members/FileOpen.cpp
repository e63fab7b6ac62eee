// Opening what a lookup found: archive members on a stack chosen from their block and open flags,
// loose files on the direct stack, and the user-data area as a file.
#include <cstring>

#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveObject/ArchiveAccess.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/IO/Layers/MD5Verify.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "System/Debug/Assert.h"
#include "System/File/FileTypes.h"

using namespace System_SFile;
using namespace System_Tesral;
using Kestrave::Tesral::SFILE_ERROR_FILE_INVALID;
using Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR;
using Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND;

namespace {

// Opens files by name or by place and hands back a heap-allocated StackedHandleRef as the HSFile.
// A named open goes through SFileOpenFileEx, which asks GetFileBlockEntry where the name lives,
// then sends archive members to OpenArchiveMember and disk files to OpenLooseFile. Archive-backed
// handles, user data and the compressor included, are created in OpenOnStack, where the chosen IO
// stack receives its Open request. In these paths the caller's HSFile is set only once the open
// has succeeded; on failure the holder is deleted.
const uint8_t kAnyMD5[16] = {};

// Covers bits 8 to 20, so it includes kBlockDeltaFlag. SFileOpenFileEx lets a block with one of
// these bits have a stored size that differs from its plain size.
constexpr uint32_t kCompressedOrEncrypted = 0x001FFF00;
constexpr uint32_t kBlockDeltaFlag = 0x00100000;
// 4 GiB: a compressed member split into sectors must be smaller than this.
constexpr int64_t kMaxSectoredSize = int64_t(1) << 32;
constexpr int64_t kMaxUnitSize = int64_t(512) << System_SFile::kMaxSectorSizeShift;

bool SignatureChecksOn()
{
    return SFileGetSignatureChecks() != 0;
}

// Whether the block's stored span and sector table fit the archive, so that no read of the
// member can reach outside it.
bool MemberFitsArchive(const Archive* archive, const BlockEntry& entry)
{
    // Negative values must go first, since the checks below cast to unsigned and would see them as
    // huge numbers.
    if (entry.offset < 0 || entry.sizealloc < 0 || entry.size < 0)
        return false;
    const uint64_t stored = uint64_t(entry.sizealloc);
    // Must come before the subtraction for room, which would otherwise wrap around when the stored
    // span is larger than the archive.
    if (stored > ArchiveSize(archive))
        return false;
    // The chunk MD5s behind the data are counted without overflow (chunks may be 1 byte long).
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    // Rounds up to whole chunks without adding to stored: 10 stored bytes in chunks of 4 give 9 /
    // 4 + 1 = 3 MD5s. With no chunk size or nothing stored the count is 0.
    const uint64_t md5Count = chunk > 0 && stored > 0 ? (stored - 1) / chunk + 1 : 0;
    const uint64_t room = ArchiveSize(archive) - stored;
    // The offset is compared first so that room minus offset cannot wrap, and dividing by 16
    // avoids multiplying the count. In a 1000-byte archive, 900 stored bytes in chunks of 100
    // leave room for 100 / 16 = 6 MD5s at offset 0, but 9 are needed, so the member is refused.
    if (uint64_t(entry.offset) > room || md5Count > (room - uint64_t(entry.offset)) / 16)
        return false;
    const bool compressed = (entry.flags & kBlockCompressionMask) != 0;
    const bool singleUnit = (entry.flags & System_SFile::TSR_FILE_SINGLESECTOR) != 0;
    // A unit decodes whole into one buffer: no larger than the largest sector.
    if (compressed && singleUnit && entry.size > kMaxUnitSize)
        return false;
    // An empty compressed member skips these checks and needs no sector table.
    if (compressed && !singleUnit && entry.size > 0) {
        if (entry.size >= kMaxSectoredSize)
            return false;
        const uint64_t sectors = CountSectors(entry.size, archive->m_sectorSize);
        // Requires four bytes for each sector plus two more entries. A member of three sectors
        // must therefore have at least (3 + 2) * 4 = 20 stored bytes.
        if ((sectors + 2) * 4 > stored)
            return false;
    }
    return true;
}

// The stack of a member, built as its entry and the open flags ask.
uint32_t MemberStack(const BlockEntry& entry, uint32_t flags)
{
    // Layers are added to the plain archive stack one bit at a time, and GetIOStack turns the
    // final combination into a stack. AttachChunkVerification takes the same value to see whether
    // the metadata layer is present.
    uint32_t stack = STACK_TSR;
    if (flags & kOpenLocking)
        stack |= STACK_LOCKING;
    // Needs all three: a block marked md5Checked, signature checks switched on globally, and an
    // open without SFILE_OPENFLAG_READWRITE_ONLY.
    if (entry.md5Checked && SignatureChecksOn() && !(flags & SFILE_OPENFLAG_READWRITE_ONLY))
        stack |= STACK_SIGNING;
    if (entry.flags & TSR_FILE_METADATA_MASK)
        stack |= STACK_METADATA;
    return stack;
}

// In archives with chunk MD5s every stored byte of a member passes the chunk-MD5 layer (members
// read through a metadata layer get it from that layer). A member it cannot be put under is
// released.
bool AttachChunkVerification(StackedHandleRef* member, const Archive* archive, uint32_t stack,
                             uint32_t flags)
{
    // A chunk size of 0 means the archive has no chunk MD5s, so the member is left as it is and
    // the call counts as a success.
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    if (chunk == 0 || (stack & STACK_METADATA))
        return true;
    StackedHandleRef verify;
    if (AttachMD5Verify(member->Get(), chunk, flags, &verify))
        return true;
    // Drops the handle that OpenOnStack already assigned; the holder itself stays with the caller,
    // who deletes it.
    member->Release();
    return false;
}

// Allocates the member handle, records the parent it was found through and sends Open.
bool OpenOnStack(StackedHandleRef* out, uint32_t stack, Archive* archive, const char* name,
                 const BlockEntry& entry, uint32_t blockIndex, uint32_t flags, HSArchive parent)
{
    StackedHandle* handle = AllocateStackedHandle(name, archive, &entry, flags);
    handle->stack = GetIOStack(stack);
    // The parent is recorded only when the member was reached through a handle other than the
    // archive's own, as with a view. SFileReopenFileByName prefers this parent, so a reopen takes
    // the same route.
    if (parent != INVALID_ARCHIVE_HANDLE && parent != archive->m_handle)
        handle->parentArchive = parent;
    StackParms parms = {};
    parms.op = kOpOpen;
    parms.name = name;
    parms.flags = flags;
    parms.block = &entry;
    parms.blockIndex = blockIndex;
    // Until Assign runs no reference owns the handle, so a failed Open has to free it directly.
    // After Assign it is given up through the StackedHandleRef.
    if (!SendHandleRequest(handle, &parms)) {
        FreeStackedHandle(handle);
        return false;
    }
    out->Assign(handle);
    return true;
}

bool OpenArchiveMember(const char* name, HSArchive foundHandle, Archive* archive,
                       const BlockEntry& entry, uint32_t blockIndex, uint32_t flags, HSFile* out)
{
    // A member rewritten in place changes the archive: it is prepared first, and an archive that
    // cannot be changed opens none of its members for that.
    if (flags & kOpenWriteInPlace) {
        // The mutex is held only for the preparation and is released before the member's own Open
        // is sent.
        Kestrave::Lock::AutoLock lock(archive->m_mutex);
        if (!PrepareArchiveForWrite(archive))
            return false;
    }
    auto* holder = new StackedHandleRef();
    const uint32_t stack = MemberStack(entry, flags);
    // The order matters: chunk verification is attached to a member that is already open. If the
    // open fails, the short circuit skips the attachment and the empty holder is deleted.
    if (!OpenOnStack(holder, stack, archive, name, entry, blockIndex, flags, foundHandle) ||
        !AttachChunkVerification(holder, archive, stack, flags)) {
        delete holder;
        return false;
    }
    *out = holder;
    return true;
}

bool OpenLooseFile(const char* path, uint32_t flags, HSFile* out)
{
    uint32_t stack = STACK_DIRECT;
    if (flags & kOpenLocking)
        stack |= STACK_LOCKING;
    // No-cache takes two parts that belong together: the extra stack layers here and the nocache
    // file mode below.
    if (flags & kOpenLooseNoCache)
        stack |= STACK_PASSTHROUGH | STACK_CACHE;
    if (flags & kOpenLooseVerify)
        stack |= STACK_VERIFY;
    // Opens existing files only, so asking for write access does not create a missing file.
    uint32_t mode = Kestrave::File::Perm::read | Kestrave::File::Share::read |
                    Kestrave::File::Mode::openExisting;
    if (flags & kOpenForWrite)
        mode |= Kestrave::File::Perm::write;
    if (flags & kOpenLooseShareWrite)
        mode |= Kestrave::File::Share::write;
    if (flags & kOpenLooseNoCache)
        mode |= Kestrave::File::Mode::nocache;
    auto* holder = new StackedHandleRef();
    OpenRequest request;
    request.name = path;
    request.path = path;
    request.flags = mode;
    if (!OpenStackedHandle(holder, stack, nullptr, request)) {
        delete holder;
        return false;
    }
    *out = holder;
    return true;
}

} // namespace

bool OpenArchiveFileForWrite(Archive* archive, const char* name, const BlockEntry& entry,
                             uint32_t blockIndex, uint32_t flags, HSFile* out)
{
    if (!archive)
        KESTRAVE_ASSERT_FAILED("archiveptr", "");
    else if (!(archive->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION))
        KESTRAVE_ASSERT_FAILED("archiveptr->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION", "");
    // Repeats the asserted conditions, so that the call still fails cleanly where an assertion
    // lets execution go on.
    if (!archive || !(archive->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION))
        return false;
    // Write access is forced here, whatever the caller passed, and the flag reaches both the Open
    // request and the chunk-MD5 layer.
    flags |= kOpenForWrite;
    uint32_t stack = STACK_TSR;
    // The delta layer is chosen from the block's flags, while locking comes from the open flags.
    if (entry.flags & TSR_FILE_DELTA)
        stack |= STACK_DELTA;
    if (flags & kOpenLocking)
        stack |= STACK_LOCKING;
    // The signing layer takes the member's CRC-32 and MD5 as its bytes go down.
    if (!(flags & SFILE_OPENFLAG_READWRITE_ONLY) &&
        (archive->m_checksumFlags &
         (Kestrave::Tesral::TSR_ATTRIB_CRC | Kestrave::Tesral::TSR_ATTRIB_MD5)))
        stack |= STACK_SIGNING;
    auto* holder = new StackedHandleRef();
    if (!OpenOnStack(holder, stack, archive, name, entry, blockIndex, flags,
                     INVALID_ARCHIVE_HANDLE) ||
        !AttachChunkVerification(holder, archive, stack, flags)) {
        delete holder;
        return false;
    }
    *out = holder;
    return true;
}

// Runs in three steps: the lookup fills the archive, index, disk path and a copy of the block
// entry; the result picks the opener; a single exit gives back the archive reference and reports
// an error if nothing was opened. A delete marker matches neither branch and ends as file not
// found, like a name that is absent.
int32_t SFileOpenFileEx(HSArchive handle, const char* path, const uint8_t md5Filter[16],
                        uint32_t flags, HSFile* file, const int64_t* blockIndexHint,
                        int64_t expectedOffset)
{
    if (file == nullptr)
        KESTRAVE_ASSERT_FAILED("filehandle", "");
    if (path == nullptr)
        KESTRAVE_ASSERT_FAILED("filename", "");
    else if (path[0] == '\0')
        KESTRAVE_ASSERT_FAILED("filename[0] != '\\0'", "");
    if (file == nullptr || path == nullptr || path[0] == '\0')
        return 0;
    *file = nullptr;
    // A null filter is replaced by the all-zero one that the unfiltered entry points pass.
    if (md5Filter == nullptr)
        md5Filter = kAnyMD5;
    HSArchive found = INVALID_ARCHIVE_HANDLE;
    Archive* archive = nullptr;
    // Goes in as the hinted block, or -1 to search by name, and comes out as the index of the
    // block found.
    int64_t index = blockIndexHint != nullptr ? *blockIndexHint : -1;
    char resolved[kLookupPathChars];
    BlockEntry entry = {};
    const int32_t lookup = GetFileBlockEntry(handle, path, md5Filter, flags, &found, &archive,
                                             &index, resolved, expectedOffset, &entry);
    int32_t result = 0;
    int32_t error = SFILE_ERROR_FILE_NOT_FOUND;
    if (lookup == kFoundInArchive) {
        // Checked on the copied entry before anything is opened. A block with none of the
        // kCompressedOrEncrypted bits must store exactly its size: 100 stored bytes for a size of
        // 120 are refused as an invalid file, not as an IO error.
        const bool usable =
            (entry.flags & TSR_FILE_EXISTS) &&
            ((entry.flags & kCompressedOrEncrypted) || entry.sizealloc == entry.size) &&
            MemberFitsArchive(archive, entry);
        if (!usable)
            error = SFILE_ERROR_FILE_INVALID;
        else if (OpenArchiveMember(path, found, archive, entry, uint32_t(index), flags, file))
            result = 1;
        else
            error = SFILE_ERROR_FILE_IO_ERROR;
    } else if (lookup == kFoundInDirectory || lookup == kFoundOnDisk) {
        if (OpenLooseFile(resolved, flags, file))
            result = 2;
        else
            error = SFILE_ERROR_FILE_IO_ERROR;
    }
    // Gives back the reference that GetFileBlockEntry took for the caller. It waits until after
    // the open because OpenArchiveMember still uses the archive, and it runs on success and
    // failure alike.
    if (archive != nullptr)
        RemoveInternalArchiveRef(archive);
    if (result == 0) {
        ReportErrorFormat(error, "SFileOpenFileEx - %s", path);
        SFileCloseFile(*file);
        *file = nullptr;
    }
    return result;
}

bool SFileOpenFile(HSArchive handle, const char* path, uint32_t flags, HSFile* file)
{
    // True for an archive member and for a loose file; callers that must tell them apart need
    // SFileOpenFileEx.
    return SFileOpenFileEx(handle, path, kAnyMD5, flags, file, nullptr, -1) != 0;
}

bool SFileOpenFileByPathMD5(const char* path, const uint8_t md5Filter[16], HSFile* file)
{
    // Searches without a given archive; whether the disk is tried first depends on the global
    // local-file lookup flags, read anew on each call.
    return SFileOpenFileEx(INVALID_ARCHIVE_HANDLE, path, md5Filter, *SFileGetLocalFileLookup(),
                           file, nullptr, -1) != 0;
}

bool SFileOpenFileByPath(const char* path, HSFile* file)
{
    return SFileOpenFileByPathMD5(path, kAnyMD5, file);
}

// Looks the stored name up again instead of duplicating the handle, so it yields what that name
// finds now. The MD5 filter and open flags of the first open are not carried over.
bool SFileReopenFileByName(HSFile file, HSFile* out)
{
    StackedHandle* handle = HandleOfFile(file);
    if (out == nullptr || handle == nullptr || handle->name == nullptr)
        return false;
    *out = nullptr;
    // The recorded parent comes first and the archive's own handle second. With neither, the file
    // is treated as loose and its name is tried as a disk path only.
    HSArchive through = handle->parentArchive;
    if (through == INVALID_ARCHIVE_HANDLE && handle->archivePtr != nullptr)
        through = handle->archivePtr->m_handle;
    // kLookupAnyArchiveState lets the reopen work even after the archive was closed or disabled.
    if (through != INVALID_ARCHIVE_HANDLE)
        return SFileOpenFileEx(through, handle->name, kAnyMD5, kLookupAnyArchiveState, out, nullptr,
                               -1) != 0;
    return SFileOpenFileEx(INVALID_ARCHIVE_HANDLE, handle->name, kAnyMD5,
                           kLookupDiskPath | kLookupDiskOnly, out, nullptr, -1) != 0;
}

bool OpenUserDataFile(Archive* archive, HSFile* file)
{
    // The holder is written without a null check, so callers must pass a valid one; the callers
    // here run ClearHolder first.
    if (archive == nullptr)
        KESTRAVE_ASSERT_FAILED("archiveptr", "");
    *file = nullptr;
    if (archive != nullptr && UserDataStart(archive) != 0 && UserDataSize(archive) != 0) {
        BlockEntry entry = {};
        // Block offsets are counted from the archive header, so an area in front of it gets a
        // negative one: a start of 512 with the header at 1024 gives -512. MemberFitsArchive would
        // refuse that, and this path does not go through it.
        entry.offset = int64_t(UserDataStart(archive)) - int64_t(HeaderPosition(archive));
        entry.sizealloc = int64_t(UserDataSize(archive));
        // The area is stored plain, so both sizes are the same.
        entry.size = entry.sizealloc;
        // The handle is writable whenever the archive is, even when the caller only wants to read.
        const uint32_t flags =
            (archive->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION) ? kOpenForWrite : 0;
        auto* holder = new StackedHandleRef();
        if (OpenOnStack(holder, STACK_TSR | STACK_NO_OFFSET, archive, "(user data)", entry,
                        kNoBlockIndex, flags, INVALID_ARCHIVE_HANDLE)) {
            *file = holder;
            return true;
        }
        delete holder;
    }
    ReportError(SFILE_ERROR_FILE_IO_ERROR, "OpenUserDataFile - SFILE_ERROR_FILE_IO_ERROR");
    return false;
}

namespace {

// Clears the caller's holder; false (an assertion) without one.
bool ClearHolder(HSFile* file)
{
    // The public user-data functions call this before they take the archive lock, so the caller's
    // holder is already null on every later failure.
    if (file == nullptr) {
        KESTRAVE_ASSERT_FAILED("filehandle", "");
        return false;
    }
    *file = nullptr;
    return true;
}

// Directory archives and views keep their user data as the member "(user data)".
bool HasUserDataMember(const Archive* archive)
{
    return archive->m_isDirectory || archive->m_isView;
}

} // namespace

bool SFileOpenArchiveUserData(HSArchive handle, HSFile* file)
{
    if (handle == INVALID_ARCHIVE_HANDLE)
        KESTRAVE_ASSERT_FAILED("archivehandle", "");
    if (!ClearHolder(file))
        return false;
    ArchiveLock archive(handle, false);
    if (!archive)
        return false;
    if (HasUserDataMember(archive.Get())) {
        const uint32_t flags =
            (archive->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION) ? kOpenForWrite : 0;
        // Goes through the normal name lookup, so the member gets the same checks and error
        // reports as other files.
        return SFileOpenFileEx(handle, "(user data)", kAnyMD5, flags, file, nullptr, -1) != 0;
    }
    // An archive without an area is reported here as file not found; OpenUserDataFile would report
    // the same condition as an IO error.
    if (UserDataStart(archive.Get()) != 0 && UserDataSize(archive.Get()) != 0)
        return OpenUserDataFile(archive.Get(), file);
    ReportError(SFILE_ERROR_FILE_NOT_FOUND,
                "SFileOpenArchiveUserData - SFILE_ERROR_FILE_NOT_FOUND");
    return false;
}

bool SFileCreateArchiveUserData(HSArchive handle, int64_t size, HSFile* file)
{
    if (!ClearHolder(file))
        return false;
    ArchiveLock archive(handle, false);
    if (!archive)
        return false;
    // Here a new member of the requested size is created, so the limit below applies only to
    // archives with a fixed area.
    if (HasUserDataMember(archive.Get()))
        return SFileCreateFile(handle, "(user data)", size, 0, file);
    // The area cannot grow: with 4096 bytes reserved, a size of 4096 passes and 4097 is refused.
    // The size is only a check, as the handle opened afterwards spans the whole area.
    if (size < 0 || uint64_t(size) > UserDataSize(archive.Get())) {
        ReportError(Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETER,
                    "SFileCreateArchiveUserData - SFILE_ERROR_INVALID_PARAMETER");
        return false;
    }
    return OpenUserDataFile(archive.Get(), file);
}

namespace {

// Splits the caller's single flags value: these bits go to the open request, and the rest become
// the block flags of the entry.
constexpr uint32_t kCompressorOpenFlags =
    kOpenForWrite | kOpenLocking | SFILE_OPENFLAG_READWRITE_ONLY;
constexpr uint32_t kCompressorBlockIndex = 0xFFFFFFFF;

} // namespace

bool SFileOpenTesralCompressor(HSArchive handle, int64_t size, uint32_t flags, HSFile* file)
{
    if (flags & SFILE_OPENFLAG_READWRITE_ONLY) {
        KESTRAVE_ASSERT_FAILED("( flags & Kestrave::Tesral::SFILE_OPENFLAG_READWRITE_ONLY ) == 0",
                               "");
        return false;
    }
    if (file == nullptr)
        return false;
    *file = nullptr;
    ArchiveLock archive(handle);
    // Its stored bytes go to the archive's end: the archive is prepared and the room promised as
    // for a new member.
    bool ok = archive && size >= 0 && PrepareArchiveForWrite(archive.Get()) &&
              ReserveSpace(archive.Get(), size);
    if (ok) {
        // Clears the three lowest bits before write access is set, so the caller's values there
        // reach neither the open flags nor the entry.
        flags = (flags & ~0x7u) | kOpenForWrite;
        const uint32_t openFlags = flags & kCompressorOpenFlags;
        BlockEntry entry = {};
        // No place in the archive is assigned yet, and the empty name and kCompressorBlockIndex
        // likewise tie the handle to no member.
        entry.offset = -1;
        entry.size = size;
        entry.flags = flags & ~kCompressorOpenFlags;
        uint32_t stack = STACK_TSR;
        if (entry.flags & kBlockDeltaFlag)
            stack |= STACK_DELTA;
        if (openFlags & kOpenLocking)
            stack |= STACK_LOCKING;
        // The same sums as a new member's: the caller reads them from the handle.
        if (archive->m_checksumFlags &
            (Kestrave::Tesral::TSR_ATTRIB_CRC | Kestrave::Tesral::TSR_ATTRIB_MD5))
            stack |= STACK_SIGNING;
        auto* holder = new StackedHandleRef();
        ok = OpenOnStack(holder, stack, archive.Get(), "", entry, kCompressorBlockIndex, openFlags,
                         INVALID_ARCHIVE_HANDLE);
        if (ok) {
            *file = holder;
        } else {
            delete holder;
            // Takes back the promise made by ReserveSpace, since no handle exists to use it. The
            // amount goes through ChunkedSize so that the room for chunk MD5s is returned along
            // with the data.
            Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
            archive->m_outstandingReservation -=
                int64_t(ChunkedSize(uint64_t(size), archive->m_rawChunkMD5Size));
        }
    }
    // One report covers a bad handle, a negative size, an archive that cannot be prepared, a
    // failed reservation and a failed open. The two early returns above do not reach it.
    if (!ok)
        ReportError(SFILE_ERROR_FILE_INVALID,
                    "SFileOpenTesralCompressor - SFILE_ERROR_FILE_INVALID");
    return ok;
}
