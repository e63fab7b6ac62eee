// The write checkpoint: writing, restoring and deleting it, and its lock.
#include "Packages/Tesral/Archive/WriteCheckpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/LockDescriptors.h"
#include "Packages/Tesral/Archive/WriterLock.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Util/MD5.h"
#include "Platform/Durable/Durable.h"

namespace System_SFile {

namespace {

constexpr size_t kPiece = 4096;
constexpr uint64_t kMD5Size = 16;

void PutU64(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(value >> (8 * i));
}

uint64_t GetU64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | in[i];
    return value;
}

// The mark of a session's header is drawn from its checkpoint's MD5 (never 0, which an older
// writer's mark holds): checkpoints of one state are alike and so are their marks.
uint32_t TokenOf(const uint8_t digest[16])
{
    const uint32_t token = uint32_t(digest[0]) | uint32_t(digest[1]) << 8 |
                           uint32_t(digest[2]) << 16 | uint32_t(digest[3]) << 24;
    return token != 0 ? token : 1;
}

bool ReadFully(int fd, void* buffer, size_t length, uint64_t position)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t got = pread(fd, bytes, length, off_t(position));
        if (got <= 0)
            return false;
        bytes += got;
        length -= size_t(got);
        position += uint64_t(got);
    }
    return true;
}

bool WriteFully(int fd, const void* buffer, size_t length, uint64_t position)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    while (length > 0) {
        const ssize_t put = pwrite(fd, bytes, length, off_t(position));
        if (put <= 0)
            return false;
        bytes += put;
        length -= size_t(put);
        position += uint64_t(put);
    }
    return true;
}

// Copies length bytes between two files in bounded pieces.
bool CopyRange(int from, uint64_t fromPosition, int to, uint64_t toPosition, uint64_t length)
{
    std::vector<uint8_t> piece(kPiece);
    while (length > 0) {
        const size_t n = size_t(std::min<uint64_t>(length, kPiece));
        if (!ReadFully(from, piece.data(), n, fromPosition) ||
            !WriteFully(to, piece.data(), n, toPosition))
            return false;
        fromPosition += n;
        toPosition += n;
        length -= n;
    }
    return true;
}

// The MD5 of the first length bytes of the file, read in bounded pieces.
bool DigestOf(int fd, uint64_t length, uint8_t digest[16])
{
    Kestrave::Util::MD5 md5;
    Kestrave::Util::MD5::Init(&md5);
    std::vector<uint8_t> piece(kPiece);
    for (uint64_t position = 0; position < length;) {
        const size_t n = size_t(std::min<uint64_t>(length - position, kPiece));
        if (!ReadFully(fd, piece.data(), n, position))
            return false;
        Kestrave::Util::MD5::Update(&md5, piece.data(), uint32_t(n));
        position += n;
    }
    Kestrave::Util::MD5::Final(&md5, digest);
    return true;
}

uint32_t HeaderSizeOfVersion(uint16_t version)
{
    return version == 0 ? kHeaderSizeV0 : version == 1 ? kHeaderSizeV1 : kHeaderSizeV3;
}

// Whether the record fits a checkpoint file of fileSize bytes; *identified tells whether the file
// carries the storage's identity (the older layout does not).
bool IsValidRecord(const CheckpointRecord& record, uint64_t fileSize, bool* identified)
{
    if (record.headerSize != kHeaderSizeV0 && record.headerSize != kHeaderSizeV1 &&
        record.headerSize != kHeaderSizeV3)
        return false;
    const uint64_t limit = uint64_t(INT64_MAX);
    if (record.tablesLength > limit || record.headerPosition > limit ||
        record.tablesStart > limit - record.tablesLength ||
        record.headerPosition > limit - record.headerSize)
        return false;
    const uint64_t fixed = kCheckpointRecordSize + record.headerSize + kMD5Size;
    if (record.tablesLength > limit - fixed - kCheckpointIdentitySize)
        return false;
    *identified = fileSize == fixed + record.tablesLength + kCheckpointIdentitySize;
    return *identified || fileSize == fixed + record.tablesLength;
}

// The device and inode of an open file.
bool IdentityOf(int fd, uint64_t identity[2])
{
    struct stat info = {};
    if (fstat(fd, &info) != 0)
        return false;
    identity[0] = uint64_t(info.st_dev);
    identity[1] = uint64_t(info.st_ino);
    return true;
}

// Whether the open file is still the one linked at path.
bool IsLinkedAt(int fd, const char* path)
{
    struct stat opened = {}, linked = {};
    return fstat(fd, &opened) == 0 && opened.st_nlink > 0 && stat(path, &linked) == 0 &&
           opened.st_dev == linked.st_dev && opened.st_ino == linked.st_ino;
}

bool ReadRecord(int fd, CheckpointRecord* record)
{
    uint8_t bytes[kCheckpointRecordSize];
    if (!ReadFully(fd, bytes, sizeof(bytes), 0))
        return false;
    *record = {GetU64(bytes), GetU64(bytes + 8), GetU64(bytes + 16), GetU64(bytes + 24)};
    return true;
}

// Whether the checkpoint is usable (its record fits its size, its MD5 its bytes); *identity is
// the storage's identity it records, or zeros for the older layout; *token the mark of its
// session's header.
bool CheckCheckpoint(int fd, CheckpointRecord* record, uint64_t identity[2], uint32_t* token)
{
    struct stat info = {};
    bool identified = false;
    if (fstat(fd, &info) != 0 || !ReadRecord(fd, record) ||
        !IsValidRecord(*record, uint64_t(info.st_size), &identified))
        return false;
    const uint64_t covered = uint64_t(info.st_size) - kMD5Size;
    uint8_t stored[16], digest[16], bytes[kCheckpointIdentitySize] = {};
    if (!ReadFully(fd, stored, sizeof(stored), covered) || !DigestOf(fd, covered, digest) ||
        memcmp(stored, digest, sizeof(digest)) != 0)
        return false;
    if (identified && !ReadFully(fd, bytes, sizeof(bytes), covered - kCheckpointIdentitySize))
        return false;
    identity[0] = GetU64(bytes);
    identity[1] = GetU64(bytes + 8);
    *token = TokenOf(digest);
    return true;
}

// Whether the storage is in the state the checkpoint was taken from, or in its session: the
// header is the checkpoint's (the session had not marked it yet), marked by this checkpoint's
// session (over the old header or the one its commit wrote, which stands only once the commit
// writes its first bytes after syncing the rest), or marked by an older writer (zeros) over the
// checkpoint's. A header not written yet (zeros, or a file too short for it) is a new archive's
// state only for a checkpoint that holds no tables, a new archive's: one with tables was taken
// from an archive whose header was on disk, and over such a file (another archive made at the
// path since) it would put back tables that point into the new file's bytes. Any other header
// was committed after the checkpoint, or belongs to another file: the checkpoint would put back
// tables that its data has overwritten since.
bool IsStateOf(int fd, const CheckpointRecord& record, uint32_t token, int storage)
{
    uint8_t saved[kHeaderSizeV3] = {}, current[kHeaderSizeV3] = {}, mark[8];
    static const uint8_t kZeros[kHeaderSizeV3] = {};
    const size_t size = size_t(record.headerSize);
    if (!ReadFully(fd, saved, size, kCheckpointRecordSize))
        return true;
    if (!ReadFully(storage, current, size, record.headerPosition))
        return record.tablesLength == 0;
    MarkOfToken(token, mark);
    if (memcmp(current, saved, size) == 0 || memcmp(current, mark, sizeof(mark)) == 0)
        return true;
    if (memcmp(current, kZeros, size) == 0)
        return record.tablesLength == 0;
    return memcmp(current, kZeros, sizeof(mark)) == 0 &&
           memcmp(current + 8, saved + 8, size - 8) == 0;
}

// A checkpoint that can never apply to this storage (it has moved on to another state, or
// another file took its inode) goes, and says so.
CheckpointRestore DropStale(const char* path)
{
    fprintf(stderr,
            "RestoreArchiveCheckpoint: write checkpoint \"%s\" is not applied: it was taken "
            "from another state of the archive than the one stored\n",
            path);
    Platform::Durable::Remove(path);
    return CheckpointRestore::Stale;
}

// The restore, with the checkpoint's and the storage's locks held.
CheckpointRestore RestoreLocked(int fd, const char* path, int storage)
{
    // A commit deletes its checkpoint before it lets the locks go: one that is no longer the
    // file at its path went with a commit, which stands.
    if (!IsLinkedAt(fd, path))
        return CheckpointRestore::None;
    CheckpointRecord record = {};
    uint64_t recorded[2] = {}, actual[2] = {};
    uint32_t token = 0;
    if (!CheckCheckpoint(fd, &record, recorded, &token)) {
        Platform::Durable::Remove(path);
        return CheckpointRestore::None;
    }
    // The storage's header decides first: a checkpoint is applied only to the state it was
    // taken from (a copy of the storage included). Over any other state, one that records this
    // storage's identity (or none) is stale and goes; one of another storage (the storage was
    // renamed and another put at its path) stays for that file.
    if (!IsStateOf(fd, record, token, storage)) {
        if ((recorded[0] != 0 || recorded[1] != 0) &&
            (!IdentityOf(storage, actual) || actual[0] != recorded[0] || actual[1] != recorded[1]))
            return CheckpointRestore::Kept;
        return DropStale(path);
    }
    const bool restored =
        CopyRange(fd, kCheckpointRecordSize + record.headerSize, storage, record.tablesStart,
                  record.tablesLength) &&
        CopyRange(fd, kCheckpointRecordSize, storage, record.headerPosition, record.headerSize) &&
        ftruncate(storage, off_t(record.tablesStart + record.tablesLength)) == 0 &&
        Platform::Durable::SyncFile(storage);
    // The restore stands once the checkpoint's removal is durable; until then the checkpoint
    // restores the same bytes again.
    if (!restored || !Platform::Durable::Remove(path))
        return CheckpointRestore::Kept;
    return CheckpointRestore::Restored;
}

// Whether the archive's own checkpoint, were it found on disk, would be applied to the storage
// as it is now (true when that cannot be told).
bool StillApplies(const Archive* archive, const char* storagePath)
{
    CheckpointRecord record = {};
    if (!ReadRecord(archive->m_checkpointLock, &record) ||
        (record.headerSize != kHeaderSizeV0 && record.headerSize != kHeaderSizeV1 &&
         record.headerSize != kHeaderSizeV3))
        return true;
    const int storage = open(storagePath, O_RDONLY | O_CLOEXEC);
    if (storage < 0)
        return true;
    const bool applies =
        IsStateOf(archive->m_checkpointLock, record, archive->m_sessionToken, storage);
    close(storage);
    return applies;
}

} // namespace

std::string GetCheckpointPath(const char* storageName)
{
    return std::string(storageName) + ".writeCacheBackup";
}

bool CanWriteCheckpoint(const Archive* archive)
{
    return archive->m_storageHandle != nullptr && archive->m_closeCallback == nullptr &&
           archive->m_storageHandle->name != nullptr && archive->m_storageHandle->name[0] != 0 &&
           (archive->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION);
}

int64_t CheckpointRegionStart(Archive* archive)
{
    int64_t lowest = std::max<int64_t>(0, archive->m_archiveEnd - archive->m_headerOffset);
    if (archive->m_appendCursor >= 0)
        lowest = std::min(lowest, archive->m_appendCursor);
    for (const char* special : {"(attributes)", "(listfile)", "(signature)"}) {
        if (!archive->m_tablesInitialised)
            break;
        const int64_t slot = FindHashEntry(archive, special, true);
        if (slot < 0)
            continue;
        const uint32_t block = archive->m_hashTable[size_t(slot)].blockIndex;
        const BlockEntry entry = GetBlockEntry(archive, block);
        if (entry.offset >= 0)
            lowest = std::min(lowest, entry.offset);
    }
    return lowest;
}

bool WriteArchiveCheckpoint(Archive* archive)
{
    if (!CanWriteCheckpoint(archive))
        return false;
    const char* storageName = archive->m_storageHandle->name;
    const std::string path = GetCheckpointPath(storageName);
    const int fd = OpenLockDescriptor(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    const int storage = open(storageName, O_RDONLY | O_CLOEXEC);
    // Waits, if at all, for an opener that looks at the new file: none of them holds its lock
    // for longer than a look, since none can take the storage's writer lock meanwhile.
    bool ok = storage >= 0 && flock(fd, LOCK_EX) == 0;
    CheckpointRecord record = {};
    uint64_t identity[2] = {};
    uint8_t digest[16];
    if (ok) {
        record.headerPosition = uint64_t(archive->m_headerOffset);
        record.headerSize = HeaderSizeOfVersion(archive->m_header.version);
        record.tablesStart = record.headerPosition + uint64_t(CheckpointRegionStart(archive));
        record.tablesLength = uint64_t(archive->m_archiveEnd) - record.tablesStart;
        uint8_t bytes[kCheckpointRecordSize], identityBytes[kCheckpointIdentitySize];
        PutU64(bytes, record.headerPosition);
        PutU64(bytes + 8, record.headerSize);
        PutU64(bytes + 16, record.tablesStart);
        PutU64(bytes + 24, record.tablesLength);
        ok = IdentityOf(storage, identity);
        PutU64(identityBytes, identity[0]);
        PutU64(identityBytes + 8, identity[1]);
        const uint64_t tables = kCheckpointRecordSize + record.headerSize;
        ok = ok &&
             CopyRange(storage, record.headerPosition, fd, kCheckpointRecordSize,
                       record.headerSize) &&
             CopyRange(storage, record.tablesStart, fd, tables, record.tablesLength) &&
             WriteFully(fd, identityBytes, sizeof(identityBytes), tables + record.tablesLength) &&
             WriteFully(fd, bytes, sizeof(bytes), 0);
    }
    if (ok) {
        const uint64_t fileSize = kCheckpointRecordSize + record.headerSize + record.tablesLength +
                                  kCheckpointIdentitySize;
        // The checkpoint and its name are durable before the first byte of the archive
        // changes: otherwise a power loss could leave changed tables and no checkpoint.
        ok = DigestOf(fd, fileSize, digest) && WriteFully(fd, digest, sizeof(digest), fileSize) &&
             Platform::Durable::SyncFile(fd) && Platform::Durable::SyncFolderOf(path.c_str());
    }
    if (storage >= 0)
        close(storage);
    if (!ok) {
        Platform::Durable::Remove(path.c_str());
        CloseLockDescriptor(fd);
        return false;
    }
    archive->m_checkpointLock = fd;
    archive->m_sessionToken = TokenOf(digest);
    ClaimWriteSession(archive);
    return true;
}

CheckpointRestore RestoreArchiveCheckpoint(const char* storagePath)
{
    const std::string path = GetCheckpointPath(storagePath);
    const int fd = OpenLockDescriptor(path.c_str(), O_RDWR);
    if (fd < 0)
        return CheckpointRestore::None;
    // A live writer holds its checkpoint and the storage locked: its data stays untouched. The
    // restore writes through a handle of its own (the archive may be opened read-only), which
    // holds the storage's writer lock meanwhile.
    CheckpointRestore result = CheckpointRestore::Held;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        const int storage = OpenLockDescriptor(storagePath, O_RDWR);
        if (storage < 0)
            result = CheckpointRestore::Kept;
        else if (LockForWriting(storage))
            result = RestoreLocked(fd, path.c_str(), storage);
        CloseLockDescriptor(storage);
    }
    CloseLockDescriptor(fd);
    return result;
}

void MarkOfToken(uint32_t token, uint8_t mark[8])
{
    memset(mark, 0, 4);
    for (int i = 0; i < 4; ++i)
        mark[4 + i] = uint8_t(token >> (8 * i));
}

void SessionMark(const Archive* archive, uint8_t mark[8])
{
    MarkOfToken(archive->m_sessionToken, mark);
}

bool InAnotherWritersSession(const char* storagePath, int64_t headerPosition)
{
    const std::string path = GetCheckpointPath(storagePath);
    const int fd = OpenLockDescriptor(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
    CheckpointRecord record = {};
    if (held && ReadRecord(fd, &record) && record.headerPosition <= uint64_t(INT64_MAX) &&
        (record.headerSize == kHeaderSizeV0 || record.headerSize == kHeaderSizeV1 ||
         record.headerSize == kHeaderSizeV3))
        headerPosition = int64_t(record.headerPosition);
    CloseLockDescriptor(fd);
    if (!held)
        return false;
    const int storage = open(storagePath, O_RDONLY | O_CLOEXEC);
    uint8_t mark[4];
    static const uint8_t kZeros[4] = {};
    held = storage >= 0 && ReadFully(storage, mark, sizeof(mark), uint64_t(headerPosition)) &&
           memcmp(mark, kZeros, sizeof(mark)) == 0;
    if (storage >= 0)
        close(storage);
    return held;
}

bool RestoreArchiveCheckpoint(System_Tesral::StackedHandleRef* storage)
{
    const System_Tesral::StackedHandle* handle = storage != nullptr ? storage->Get() : nullptr;
    if (handle == nullptr || handle->name == nullptr || handle->name[0] == 0)
        return true;
    const CheckpointRestore result = RestoreArchiveCheckpoint(handle->name);
    return result == CheckpointRestore::None || result == CheckpointRestore::Restored ||
           result == CheckpointRestore::Stale;
}

void DeleteArchiveCheckpoint(const char* storageName)
{
    Platform::Durable::Remove(GetCheckpointPath(storageName).c_str());
}

bool RemoveOwnCheckpoint(Archive* archive)
{
    const System_Tesral::StackedHandle* storage = archive->m_storageHandle;
    if (storage == nullptr || storage->name == nullptr || storage->name[0] == 0)
        return true;
    // Without a checkpoint (a new archive whose checkpoint could not be made) the archive's own
    // name is made durable instead.
    if (archive->m_checkpointLock < 0)
        return Platform::Durable::SyncFolderOf(storage->name);
    const std::string path = GetCheckpointPath(storage->name);
    // One that is no longer this checkpoint's file is another's (the path names another by now).
    if (!IsLinkedAt(archive->m_checkpointLock, path.c_str()))
        return true;
    // Not synced: one that a power loss brings back is stale by then and never applied. Unless
    // the commit wrote the very header the checkpoint holds (a session that changed a member's
    // time, say, changes no table's place or size): a checkpoint that came back would then
    // apply and undo the commit, so its removal is made durable before the commit answers.
    if (StillApplies(archive, storage->name)) {
        if (Platform::Durable::Remove(path.c_str()) || errno == ENOENT)
            return true;
    } else if (unlink(path.c_str()) == 0 || errno == ENOENT) {
        return true;
    }
    const int error = errno;
    System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
                                     "WriteArchiveChanges - archive \"%s\": its write checkpoint "
                                     "\"%s\" could not be removed (%s)",
                                     archive->m_name, path.c_str(), strerror(error));
    return false;
}

void EndArchiveCheckpoint(Archive* archive)
{
    // A forked child's copy: the descriptors went at the fork, checkpoint and locks stay its
    // parent's.
    if (!IsWritingProcess(archive, nullptr)) {
        archive->m_checkpointLock = -1;
        archive->m_writerLock = -1;
        return;
    }
    if (archive->m_checkpointLock >= 0) {
        // Only the file that is still this checkpoint (the path may name another by now).
        if (archive->m_committed && archive->m_storageHandle != nullptr &&
            archive->m_storageHandle->name != nullptr) {
            const std::string path = GetCheckpointPath(archive->m_storageHandle->name);
            if (IsLinkedAt(archive->m_checkpointLock, path.c_str()))
                unlink(path.c_str());
        }
        // Unlocked before it is closed: the lock goes now even if a copy of the descriptor lives
        // on somewhere.
        flock(archive->m_checkpointLock, LOCK_UN);
        CloseLockDescriptor(archive->m_checkpointLock);
        archive->m_checkpointLock = -1;
    }
    // The checkpoint went first: the next writer makes its own.
    ReleaseWriterLock(archive);
}

} // namespace System_SFile
