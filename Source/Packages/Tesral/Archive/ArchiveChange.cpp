// Changes to an archive: its preparation for the first change, members added, replaced and
// removed, and the classic hash table's insertions and growth.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/Archive/ArchiveWrite.h"
#include "Packages/Tesral/Archive/Listfile.h"
#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Packages/Tesral/Archive/WriterLock.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveObject/ArchiveAccess.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Members/FileLookup.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Util/MD5.h"
#include "System/Debug/Assert.h"
#include "System/File/File.h"
#include "System/String/String.h"

using namespace System_SFile;
using System_Tesral::StackedHandleRef;

namespace {

constexpr uint32_t kMaxHashWarning = 0xFFFFF;
constexpr uint32_t kMinGrowth = 0x10000;
constexpr size_t kMaxMemberName = 1024;
constexpr uint32_t kFlagsAllowed =
    Kestrave::Tesral::TSR_ADD_REPLACE | Kestrave::Tesral::TSR_FILE_SINGLESECTOR |
    Kestrave::Tesral::TSR_COMPRESSED_SCOMP | Kestrave::Tesral::TSR_FILE_METADATA_MASK;
// Open flags that SFileCreateFile passes on rather than storing in the block.
constexpr uint32_t kOpenFlagBits = 0x4 | 0x20 | 0x400;

bool IsLive(uint32_t blockIndex)
{
    return blockIndex <= 0xFFFFFFFD;
}

// Probes from the name's start slot for a free or deleted slot; -1 when the table is full.
int64_t FindFreeSlot(const std::vector<HashEntry>& table, const char* name)
{
    const uint64_t count = table.size();
    if (count == 0)
        return -1;
    const uint64_t start = Kestrave::Tesral::HashString(name, 0) & (count - 1);
    for (uint64_t n = 0; n < count; ++n) {
        const uint64_t slot = (start + n) & (count - 1);
        if (!IsLive(table[slot].blockIndex))
            return int64_t(slot);
    }
    return -1;
}

bool IsBlockNamed(const std::vector<HashEntry>& table, uint32_t blockIndex)
{
    return std::any_of(table.begin(), table.end(),
                       [&](const HashEntry& entry) { return entry.blockIndex == blockIndex; });
}

bool WriteArchiveBytes(Archive* archive, const void* data, int64_t position, uint32_t length)
{
    StackedHandleRef storage(archive->m_storageHandle);
    uint32_t amount = length;
    return System_Tesral::StackedWrite(&storage, data, position, &amount) && amount == length;
}

// Whether every delete marker ends inside the archive (the archive check passes over them): the
// append cursor goes behind every block that holds a file, markers included.
bool MarkersInsideArchive(Archive* archive)
{
    const uint64_t size = ArchiveSize(archive);
    const uint32_t count = GetBlockCount(archive);
    for (uint32_t i = 0; i < count; ++i) {
        const BlockEntry entry = GetBlockEntry(archive, i);
        if (!(entry.flags & TSR_FILE_EXISTS) || !(entry.flags & TSR_FILE_DELETE_MARKER))
            continue;
        if (entry.offset < 0 || entry.sizealloc < 0 || uint64_t(entry.offset) > size ||
            ChunkedSize(uint64_t(entry.sizealloc), archive->m_rawChunkMD5Size) >
                size - uint64_t(entry.offset))
            return false;
    }
    return true;
}

// The checks of SFileCheckArchive, run on the archive itself: an archive that fails them could
// not be committed (its hash table cannot grow without every name, and overlapping blocks break
// the placement of new bytes).
bool IsArchiveChangeable(Archive* archive)
{
    if (archive->m_header.hashTableCount == 0 && GetBlockCount(archive) == 0)
        return true;
    return SFileCheckArchive(archive->m_handle) && MarkersInsideArchive(archive);
}

// Whether the storage holds the archive up to its claimed end: the commit appends at that end,
// so an archive that claims more would grow its storage by the difference.
bool StorageHoldsArchive(Archive* archive)
{
    StackedHandleRef storage(archive->m_storageHandle);
    int64_t space = 0;
    return System_Tesral::StackedGetSize(&storage, &space) && space >= 0 &&
           ArchiveSize(archive) <= uint64_t(space);
}

// Whether the storage file itself (through the writer lock's descriptor) holds the archive: when
// it does and the storage handle says otherwise, the handle's view of the file is stale (a
// restore changed the file's size after the handle was opened).
bool FileHoldsArchive(const Archive* archive)
{
    struct stat info = {};
    return archive->m_writerLock >= 0 && fstat(archive->m_writerLock, &info) == 0 &&
           archive->m_headerOffset >= 0 &&
           uint64_t(archive->m_archiveEnd.load()) <= uint64_t(info.st_size);
}

} // namespace

namespace System_SFile {

// Chunk MD5s of 16 bytes or fewer per chunk are read but not written.
static bool ChunkMD5sWritable(const Archive* archive)
{
    const uint32_t chunk = archive->m_rawChunkMD5Size;
    if (chunk == 0 || chunk > Kestrave::Util::MD5::SIZE)
        return true;
    fprintf(stderr,
            "PrepareArchiveForWrite: archive \"%s\" has %u-byte raw chunks; chunk MD5s are "
            "written only for chunks above %u bytes\n",
            archive->m_name, chunk, Kestrave::Util::MD5::SIZE);
    return false;
}

// The first change of an archive whose writer lock is held.
static bool BeginChange(Archive* archive)
{
    InitializeTables(archive);
    if (!StorageHoldsArchive(archive)) {
        if (FileHoldsArchive(archive))
            System_Tesral::ReportErrorFormat(
                Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
                "PrepareArchiveForWrite - archive \"%s\" was changed by another writer since it "
                "was opened",
                archive->m_name);
        else
            fprintf(stderr,
                    "PrepareArchiveForWrite: archive \"%s\" claims to end past its storage and "
                    "cannot be changed\n",
                    archive->m_name);
        return false;
    }
    if (!ChunkMD5sWritable(archive))
        return false;
    if (archive->m_newBlockTable || !IsArchiveChangeable(archive)) {
        fprintf(stderr,
                "PrepareArchiveForWrite: archive \"%s\" has an incomplete listfile or damaged "
                "tables and cannot be changed\n",
                archive->m_name);
        return false;
    }
    if (!AcquireListfile(archive)) {
        ReleaseListfile(archive);
        fprintf(stderr, "PrepareArchiveForWrite: archive \"%s\" has an incomplete listfile\n",
                archive->m_name);
        return false;
    }
    // The cursor first: the checkpoint holds everything from it on, since appends overwrite that.
    ComputeAppendCursor(archive, archive->m_header.headerSize);
    if (CanWriteCheckpoint(archive) && !WriteArchiveCheckpoint(archive)) {
        // One left in its place (taken from another file, or not copied back whole) stays for
        // the file it can restore.
        const std::string path = GetCheckpointPath(archive->m_storageHandle->name);
        struct stat info = {};
        System_Tesral::ReportErrorFormat(
            Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
            "PrepareArchiveForWrite - archive \"%s\" cannot be changed: its write checkpoint "
            "\"%s\" %s",
            archive->m_name, path.c_str(),
            stat(path.c_str(), &info) == 0 ? "is taken by one that was not restored"
                                           : "could not be written");
        ReleaseListfile(archive);
        return false;
    }
    ProtectLiveBlocks(archive, CheckpointRegionStart(archive));
    for (const char* special : {"(attributes)", "(signature)", "(listfile)"})
        RemoveFileEntry(archive, special, -1);
    // The session's mark over the header: no archive is found here until the commit, and a
    // restore knows the header its checkpoint's session marked.
    uint8_t mark[kHeaderMarkSize];
    SessionMark(archive, mark);
    WriteArchiveBytes(archive, mark, 0, sizeof(mark));
    archive->m_closeCallback = WriteArchiveChanges;
    return true;
}

bool PrepareArchiveForWrite(Archive* archive)
{
    if (!(archive->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION))
        return false;
    if (archive->m_storageHandle == nullptr)
        return true;
    // A forked child's copy of a session goes no further: the session is its parent's.
    if (!IsWritingProcess(archive, "PrepareArchiveForWrite"))
        return false;
    if (archive->m_closeCallback != nullptr)
        return true;
    // Nothing is written, nor a checkpoint taken over, while another writer holds the file.
    if (!TakeWriterLock(archive))
        return false;
    if (BeginChange(archive))
        return true;
    ReleaseWriterLock(archive);
    return false;
}

bool GrowHashTable(Archive* archive, uint32_t entries)
{
    if (archive->m_newHashTable) {
        KESTRAVE_ASSERT_FAILED("archive->m_newHashTable == NULL", "");
        return false;
    }
    if (entries == 0 || (entries & (entries - 1)) != 0) {
        KESTRAVE_ASSERT_FAILED(
            "0 == (newHashTableEntries & (newHashTableEntries - 1))",
            ("newHashTableEntries = " + std::to_string(int32_t(entries))).c_str());
        return false;
    }
    // Every live entry is placed again by its name: without a complete name list some entry has
    // none, and the table cannot grow.
    if (!AcquireListfile(archive)) {
        ReleaseListfile(archive);
        return false;
    }
    std::vector<std::pair<uint64_t, const char*>> keys;
    keys.reserve(archive->m_nameList.size());
    for (const NameListEntry& entry : archive->m_nameList)
        if (entry.name != nullptr)
            keys.emplace_back(Kestrave::Tesral::HashFileNamePair(entry.name), entry.name);
    std::sort(keys.begin(), keys.end());
    std::vector<HashEntry> table(entries);
    memset(table.data(), 0xFF, table.size() * sizeof(HashEntry));
    bool ok = true;
    for (const HashEntry& old : archive->m_hashTable) {
        if (!IsLive(old.blockIndex))
            continue;
        const uint64_t key = uint64_t(old.nameHashA) | uint64_t(old.nameHashB) << 32;
        auto found =
            std::lower_bound(keys.begin(), keys.end(), std::make_pair(key, (const char*)0));
        if (found == keys.end() || found->first != key) {
            KESTRAVE_ASSERT_FAILED("Archive hash table contains an unknown item; cannot grow hash "
                                   "table!",
                                   "");
            ok = false;
            break;
        }
        const int64_t slot = FindFreeSlot(table, found->second);
        if (slot < 0) {
            KESTRAVE_ASSERT_FAILED("New archive hash table is too small!", "");
            ok = false;
            break;
        }
        table[size_t(slot)] = old;
    }
    if (ok) {
        archive->m_hashTable = std::move(table);
        archive->m_header.hashTableCount = entries;
    }
    ReleaseListfile(archive);
    return ok;
}

bool InsertHashEntry(Archive* archive, const char* name, const BlockEntry& entry,
                     uint32_t blockIndex)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int64_t slot = FindFreeSlot(archive->m_hashTable, name);
        if (slot >= 0) {
            HashEntry& hash = archive->m_hashTable[size_t(slot)];
            hash.nameHashA = Kestrave::Tesral::HashString(name, 1);
            hash.nameHashB = Kestrave::Tesral::HashString(name, 2);
            hash.locale = archive->m_locale;
            hash.platform = archive->m_platform;
            hash.reserved = 0;
            hash.blockIndex = blockIndex;
            archive->m_blockTable.push_back(entry);
            archive->m_header.blockTableCount = uint32_t(archive->m_blockTable.size());
            return true;
        }
        if (attempt > 0)
            break;
        const uint32_t grown =
            std::max<uint32_t>(uint32_t(2 * archive->m_hashTable.size()), kMinGrowth);
        if (grown > kMaxHashWarning)
            fprintf(stderr, "SFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
        if (!GrowHashTable(archive, grown))
            break;
    }
    fprintf(stderr, "SFileCreateFile: unable to insert an entry into the hash table!\n");
    return false;
}

bool RemoveFileEntry(Archive* archive, const char* name, int64_t hashIndex)
{
    if (archive->m_newHashTable) {
        KESTRAVE_ASSERT_FAILED("archiveptr->m_newHashTable == NULL", "");
        return false;
    }
    if (hashIndex < 0)
        hashIndex = FindHashEntry(archive, name, true);
    if (hashIndex < 0)
        return false;
    if (uint64_t(hashIndex) >= archive->m_hashTable.size()) {
        KESTRAVE_ASSERT_FAILED("hashIndex < archiveptr->m_hashTable.size()", "");
        return false;
    }
    std::vector<HashEntry>& table = archive->m_hashTable;
    HashEntry& hash = table[size_t(hashIndex)];
    const uint32_t blockIndex = hash.blockIndex;
    std::vector<NameListEntry>& names = archive->m_nameList;
    for (size_t i = 0; i < names.size();) {
        if (names[i].name != nullptr && Kestrave::String::CompareNoCase(names[i].name, name) == 0) {
            names[i] = names.back();
            names.pop_back();
        } else {
            ++i;
        }
    }
    const size_t next = (size_t(hashIndex) + 1) & (table.size() - 1);
    hash.blockIndex = table[next].blockIndex == kHashEntryFree ? kHashEntryFree : kHashEntryDeleted;
    // A block that another live entry still names (an alias) stays with that entry.
    if (blockIndex >= archive->m_blockTable.size() || IsBlockNamed(table, blockIndex))
        return true;
    BlockEntry& block = archive->m_blockTable[blockIndex];
    block.flags &= ~TSR_FILE_EXISTS;
    Kestrave::Lock::AutoLock lock(&archive->m_reservationMutex);
    const int64_t end =
        block.offset + int64_t(ChunkedSize(uint64_t(block.sizealloc), archive->m_rawChunkMD5Size));
    if (block.offset >= 0 && end == archive->m_appendCursor &&
        !OverlapsProtected(archive, block.offset, end)) {
        archive->m_appendCursor = block.offset;
        block.sizealloc = 0;
        block.size = 0;
    } else {
        AddFreeBlock(archive, blockIndex);
    }
    return true;
}

} // namespace System_SFile

namespace {

bool HasLineBreak(const char* name)
{
    return strchr(name, '\r') != nullptr || strchr(name, '\n') != nullptr;
}

} // namespace

bool SFileCreateFile(HSArchive handle, const char* name, int64_t size, uint32_t flags, HSFile* out)
{
    if (!name)
        KESTRAVE_ASSERT_FAILED("path", "");
    if (!out)
        KESTRAVE_ASSERT_FAILED("outFile", "");
    if (!name || !out)
        return false;
    *out = nullptr;
    if (HasLineBreak(name) || size < 0)
        return false;
    System_Tesral::ArchiveLock lock(handle);
    if (flags & Kestrave::Tesral::TSR_CREATE_LOOSE)
        return CreateLooseFile(name, flags, out);
    char target[kMaxMemberName];
    if (!lock || !ResolveCreateTarget(&lock, name, target, sizeof target))
        return false;
    if (lock->m_isDirectory)
        return CreateLooseFile(target, flags, out);
    name = target;
    Archive* archive = lock.Get();
    const uint32_t openFlags = flags & kOpenFlagBits;
    uint32_t blockFlags = flags & ~kOpenFlagBits;
    if (blockFlags & ~kFlagsAllowed) {
        KESTRAVE_ASSERT_FAILED(
            "0 == (flags & ~(Kestrave::Tesral::TSR_ADD_REPLACE | "
            "Kestrave::Tesral::TSR_FILE_SINGLESECTOR | Kestrave::Tesral::TSR_COMPRESSED_SCOMP | "
            "Kestrave::Tesral::TSR_FILE_METADATA_MASK))",
            ("flags = " + std::to_string(int32_t(flags))).c_str());
        return false;
    }
    // A delta is stored as it is, behind its metadata record; a compressed one would need room
    // that is known only when its last sector is written.
    const bool delta = (blockFlags & System_Tesral::TSR_FILE_DELTA) != 0;
    if (delta && (blockFlags & TSR_FILE_COMPRESSION_MASK))
        return false;
    if (!PrepareArchiveForWrite(archive))
        return false;
    // A cut name would name another member, and the lookups find no name of 1023 characters or
    // more: such a member could never be opened.
    const size_t length = strlen(name);
    if (length == 0 || length >= kMaxMemberName - 1)
        return false;
    char stored[kMaxMemberName];
    for (size_t i = 0; i <= length; ++i)
        stored[i] = name[i] == '/' ? '\\' : name[i];
    const bool replace = (blockFlags & Kestrave::Tesral::TSR_ADD_REPLACE) != 0;
    blockFlags &= ~Kestrave::Tesral::TSR_ADD_REPLACE;
    if (replace)
        RemoveFileEntry(archive, stored, FindHashEntry(archive, stored, false));
    else if (FindHashEntry(archive, stored, false) >= 0)
        return false;
    if (!ReserveSpace(archive, delta ? size + System_Tesral::kMetadataRecordSize : size))
        return false;
    if (size == 0 || !(blockFlags & TSR_FILE_COMPRESSION_MASK))
        blockFlags &= ~TSR_FILE_SINGLESECTOR;
    BlockEntry entry = {};
    entry.offset = -1;
    entry.size = size;
    entry.flags = blockFlags;
    if ((blockFlags & TSR_COMPRESSED_SCOMP) && !(blockFlags & TSR_FILE_SINGLESECTOR))
        entry.flags |= TSR_FILE_SECTOR_COMPRESSED;
    const uint32_t blockIndex = GetBlockCount(archive);
    if (!InsertHashEntry(archive, stored, entry, blockIndex))
        return false;
    if (!OpenArchiveFileForWrite(archive, stored, entry, blockIndex, openFlags, out)) {
        System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_INVALID, "%s",
                                         "SFileCreateFile - SFILE_ERROR_FILE_INVALID");
        return false;
    }
    const char* interned = AddListfileName(archive->m_listfile.get(), stored);
    archive->m_nameList.push_back({interned, int64_t(blockIndex)});
    return true;
}

int32_t SFileRemoveFile(HSArchive handle, const char* name, uint32_t flags)
{
    if (!name)
        KESTRAVE_ASSERT_FAILED("path != NULL", "");
    else if (!*name)
        KESTRAVE_ASSERT_FAILED("*path != 0", "");
    if (!name || !*name)
        return 0;
    if ((flags & Kestrave::Tesral::TSR_CREATE_LOOSE) ||
        (handle == INVALID_ARCHIVE_HANDLE && !(flags & 0x8))) {
        SFileSetLastError(Kestrave::Tesral::SFILE_ERROR_INVALID_PARAMETER);
        return 0;
    }
    int32_t looseResult = 0;
    if (RemoveLooseFile(handle, name, flags, &looseResult))
        return looseResult;
    System_Tesral::ArchiveLock lock(handle);
    if (!lock)
        return 0;
    char target[kMaxMemberName];
    if (!ResolveCreateTarget(&lock, name, target, sizeof target)) {
        SFileSetLastError(Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    name = target;
    Archive* archive = lock.Get();
    char stored[kMaxMemberName];
    const size_t length = strlen(name);
    for (size_t i = 0; i <= length; ++i)
        stored[i] = name[i] == '/' ? '\\' : name[i];
    InitializeTables(archive);
    const int64_t slot = FindHashEntry(archive, stored, true);
    if (slot < 0) {
        SFileSetLastError(Kestrave::Tesral::SFILE_ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if ((PrepareArchiveForWrite(archive) || (archive->m_flags & SFILE_ARCHIVE_FORCE_REMOVE)) &&
        RemoveFileEntry(archive, stored, FindHashEntry(archive, stored, true)))
        return 1;
    SFileSetLastError(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR);
    return 0;
}

bool SFileCreateDeleteMarker(HSArchive handle, const char* name)
{
    if (!name)
        KESTRAVE_ASSERT_FAILED("path != NULL", "");
    else if (!*name)
        KESTRAVE_ASSERT_FAILED("path[0] != '\\0'", "");
    if (!name || !*name)
        return false;
    System_Tesral::ArchiveLock lock(handle);
    if (!lock || lock->m_storageHandle == nullptr)
        return false;
    HSFile file = nullptr;
    if (!SFileCreateFile(handle, name, 0, 0, &file))
        return false;
    // The entry is in the archive the member went into (a view's parent).
    const System_Tesral::StackedHandle* member = System_Tesral::HandleOfFile(file);
    Archive* archive = member->archivePtr;
    const uint32_t index = member->blockIndex;
    SFileCloseFile(file);
    Kestrave::Lock::AutoLock guard(archive->m_mutex);
    BlockEntry entry = GetBlockEntry(archive, index);
    entry.flags |= TSR_FILE_EXISTS | TSR_FILE_DELETE_MARKER;
    SetBlockEntry(archive, index, entry);
    return true;
}

bool SFileSetFileTime(HSFile file, uint64_t time)
{
    System_Tesral::StackedHandle* handle = System_Tesral::HandleOfFile(file);
    if (handle == nullptr || handle->archivePtr == nullptr)
        return false;
    Archive* archive = handle->archivePtr;
    Kestrave::Lock::AutoLock lock(archive->m_mutex);
    if (!PrepareArchiveForWrite(archive) || archive->m_newBlockTable ||
        handle->blockIndex >= GetBlockCount(archive))
        return false;
    handle->block.fileTime = time;
    BlockEntry entry = GetBlockEntry(archive, handle->blockIndex);
    entry.fileTime = time;
    SetBlockEntry(archive, handle->blockIndex, entry);
    return true;
}
