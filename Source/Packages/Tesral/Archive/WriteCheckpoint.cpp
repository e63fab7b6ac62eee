// The write checkpoint: writing, restoring and deleting it, and its lock.
#include "Packages/Tesral/Archive/WriteCheckpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/WriterLock.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Util/MD5.h"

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

bool IsValidRecord(const CheckpointRecord& record, uint64_t fileSize)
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
    return record.tablesLength <= limit - fixed && fileSize == fixed + record.tablesLength;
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
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const int storage = open(storageName, O_RDONLY | O_CLOEXEC);
    bool ok = storage >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    CheckpointRecord record = {};
    if (ok) {
        record.headerPosition = uint64_t(archive->m_headerOffset);
        record.headerSize = HeaderSizeOfVersion(archive->m_header.version);
        record.tablesStart = record.headerPosition + uint64_t(CheckpointRegionStart(archive));
        record.tablesLength = uint64_t(archive->m_archiveEnd) - record.tablesStart;
        uint8_t bytes[kCheckpointRecordSize];
        PutU64(bytes, record.headerPosition);
        PutU64(bytes + 8, record.headerSize);
        PutU64(bytes + 16, record.tablesStart);
        PutU64(bytes + 24, record.tablesLength);
        ok = CopyRange(storage, record.headerPosition, fd, kCheckpointRecordSize,
                       record.headerSize) &&
             CopyRange(storage, record.tablesStart, fd, kCheckpointRecordSize + record.headerSize,
                       record.tablesLength) &&
             WriteFully(fd, bytes, sizeof(bytes), 0);
    }
    if (ok) {
        const uint64_t fileSize = kCheckpointRecordSize + record.headerSize + record.tablesLength;
        uint8_t digest[16];
        ok = DigestOf(fd, fileSize, digest) && WriteFully(fd, digest, sizeof(digest), fileSize) &&
             fsync(fd) == 0;
    }
    if (storage >= 0)
        close(storage);
    if (!ok) {
        unlink(path.c_str());
        close(fd);
        return false;
    }
    archive->m_checkpointLock = fd;
    return true;
}

bool RestoreArchiveCheckpoint(const char* storagePath)
{
    const std::string path = GetCheckpointPath(storagePath);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return true;
    // A live writer holds its checkpoint and the storage locked: its data stays untouched. The
    // restore writes through a handle of its own (the archive may be opened read-only), which
    // holds the storage's writer lock meanwhile.
    const int storage =
        flock(fd, LOCK_EX | LOCK_NB) == 0 ? open(storagePath, O_RDWR | O_CLOEXEC) : -1;
    if (storage < 0 || !LockForWriting(storage)) {
        if (storage >= 0)
            close(storage);
        close(fd);
        return false;
    }
    struct stat info = {};
    uint8_t bytes[kCheckpointRecordSize];
    CheckpointRecord record = {};
    bool usable = fstat(fd, &info) == 0 && ReadFully(fd, bytes, sizeof(bytes), 0);
    if (usable) {
        record = {GetU64(bytes), GetU64(bytes + 8), GetU64(bytes + 16), GetU64(bytes + 24)};
        usable = IsValidRecord(record, uint64_t(info.st_size));
    }
    if (usable) {
        const uint64_t covered = uint64_t(info.st_size) - kMD5Size;
        uint8_t stored[16], digest[16];
        usable = ReadFully(fd, stored, sizeof(stored), covered) && DigestOf(fd, covered, digest) &&
                 memcmp(stored, digest, sizeof(digest)) == 0;
    }
    if (!usable) {
        unlink(path.c_str());
        close(storage);
        close(fd);
        return false;
    }
    const bool restored =
        CopyRange(fd, kCheckpointRecordSize + record.headerSize, storage, record.tablesStart,
                  record.tablesLength) &&
        CopyRange(fd, kCheckpointRecordSize, storage, record.headerPosition, record.headerSize) &&
        ftruncate(storage, off_t(record.tablesStart + record.tablesLength)) == 0 &&
        fsync(storage) == 0;
    close(storage);
    if (restored)
        unlink(path.c_str());
    close(fd);
    return restored;
}

bool RestoreArchiveCheckpoint(System_Tesral::StackedHandleRef* storage)
{
    const System_Tesral::StackedHandle* handle = storage != nullptr ? storage->Get() : nullptr;
    if (handle == nullptr || handle->name == nullptr || handle->name[0] == 0)
        return true;
    return RestoreArchiveCheckpoint(handle->name);
}

void DeleteArchiveCheckpoint(const char* storageName)
{
    unlink(GetCheckpointPath(storageName).c_str());
}

void EndArchiveCheckpoint(Archive* archive)
{
    if (archive->m_checkpointLock >= 0) {
        if (archive->m_committed && archive->m_storageHandle != nullptr &&
            archive->m_storageHandle->name != nullptr)
            DeleteArchiveCheckpoint(archive->m_storageHandle->name);
        close(archive->m_checkpointLock);
        archive->m_checkpointLock = -1;
    }
    // The checkpoint went first: the next writer makes its own.
    ReleaseWriterLock(archive);
}

} // namespace System_SFile
