// The lookup chain of names and the classic hash search.
#include "Packages/Tesral/Members/FileLookup.h"

#include <algorithm>
#include <cstring>

#include "Packages/Tesral/Archive/ArchiveTables.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveObject/ArchiveAccess.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Format/HetBet.h"
#include "Packages/Tesral/Format/NameHash.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace System_SFile {

namespace {

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// directory + name into out, false when it does not fit.
bool JoinBounded(char* out, int32_t outSize, const char* directory, const char* name)
{
    // The separator is added only if the directory is not empty and doesn't already end in one.
    // "data" and "a.txt" make 4 + 1 + 5 = 10 characters, so outSize must be at least 11 for the
    // terminator. On failure out is left untouched.
    const size_t dirLength = strlen(directory);
    const size_t nameLength = strlen(name);
    const bool needSeparator = dirLength > 0 && !IsSeparator(directory[dirLength - 1]);
    const size_t total = dirLength + (needSeparator ? 1 : 0) + nameLength;
    if (outSize <= 0 || total >= size_t(outSize))
        return false;
    memmove(out, directory, dirLength);
    size_t at = dirLength;
    if (needSeparator)
        out[at++] = '/';
    memmove(out + at, name, nameLength);
    out[total] = '\0';
    return true;
}

// Archive names separate with '\\'; the disk path gets this system's separator.
bool IsRegularFile(char* path)
{
    // The path is changed in place, so callers that pass their output buffer hand out the
    // converted form.
    for (char* p = path; *p; ++p)
        if (*p == '\\')
            *p = '/';
    return Kestrave::File::GetFileType(path) == Kestrave::File::kTypeFile;
}

void BasePath(char* out, int32_t size)
{
    SFileGetBasePath(out, size);
}

// A null or all-zero MD5 means that the caller asks for no filtering by content.
bool IsZeroMD5(const uint8_t md5[16])
{
    static const uint8_t kZero[16] = {};
    return md5 == nullptr || memcmp(md5, kZero, 16) == 0;
}

// One lookup: what the chain knows so far.
struct LookupRecord
{
    // Set once the plain name has been looked for on disk, so that directory archives without a
    // prefix don't repeat the same test.
    bool diskChecked = false;
    Archive* archive = nullptr; // no reference of its own; the walk holds one
    // On entry to LookupInArchive this is the caller's hint (-1 for none); on a hit in the tables
    // it is the index found.
    int64_t blockIndex = -1;
    BlockEntry entry = {}; // of the block found, copied under the lookup's lock
    char* pathBuffer = nullptr;
};

// Tests one archive in three stages: whether it may be searched at all, loose files on disk, then
// the tables. The record is filled in for hits in a directory or in the tables. For kFoundOnDisk
// only the path buffer is written and record->archive stays as it was.
int32_t LookupInArchive(Archive* archive, const char* path, uint64_t hetHash,
                        const uint8_t md5Filter[16], int64_t expectedOffset, uint32_t flags,
                        LookupRecord* record)
{
    // An archive without external references or with a disable count is passed over unless the
    // flags ask for any state.
    if (!(flags & kLookupAnyArchiveState) &&
        (archive->m_externalRefcount.load() <= 0 || archive->m_disableCount.load() >= 1))
        return kNotFound;
    char name[kLookupPathChars];
    bool prefixed = false;
    // A hinted block index replaces the name search altogether: the path is neither built nor
    // compared, and only the MD5 and offset filters can tell a wrong block from the right one.
    const bool hinted = record->blockIndex >= 0;
    if (!hinted) {
        if (!BuildArchiveFileName(archive, path, name, sizeof name, &prefixed))
            return kNotFound;
        // For a packed archive with a prefix, a loose file at the prefixed path wins over the
        // packed member, provided the flags allow disk paths.
        if (!archive->m_isDirectory) {
            if ((flags & kLookupDiskPath) && prefixed &&
                LooseFileExists(name, kLookupDiskPath, record->pathBuffer, kLookupPathChars))
                return kFoundOnDisk;
        } else {
            // Without a prefix each directory archive would look for the same disk path, so one
            // earlier check answers for them all.
            if (record->diskChecked && !prefixed)
                return kNotFound;
            if (LooseFileExists(name, kLookupDiskPath, record->pathBuffer, kLookupPathChars)) {
                record->archive = archive;
                return kFoundInDirectory;
            }
            // A miss under a prefix says nothing about other archives, whose prefixes may differ,
            // so only a miss of the plain name is remembered.
            if (!prefixed)
                record->diskChecked = true;
            return kNotFound;
        }
    }
    // For a view these are its parent's tables, with a reference that ReleaseTablesArchive gives
    // back at the end. Any new exit between the two calls must release it too, and leave the mutex
    // if it was entered.
    Archive* tables = TablesArchive(archive);
    if (tables == nullptr)
        return kNotFound;
    int32_t result = kNotFound;
    // A writable archive's tables grow under its lock while members are added, also when the
    // lookup comes through a view or walks the archive list. One archive is locked at a time.
    const bool lockTables = (tables->m_flags & SFILE_ARCHIVE_WRITE_PERMISSION) != 0;
    if (lockTables)
        Kestrave::Lock::MutexEnter(&tables->m_mutex);
    InitializeTables(tables);
    int64_t index = record->blockIndex;
    if (!hinted) {
        // The newer table pair is used only if the classic hash table is empty. The hash passed in
        // was made from the plain path, so a prefixed name has to be hashed again.
        if (tables->m_hashTable.empty() && tables->m_newHashTable && tables->m_newBlockTable)
            index = FindHashEntry(*tables->m_newHashTable, *tables->m_newBlockTable,
                                  prefixed ? Kestrave::Tesral::HashFileNameHET(name) : hetHash);
        else if (const int64_t slot = FindHashEntry(tables, name, true); slot >= 0)
            index = tables->m_hashTable[size_t(slot)].blockIndex;
    }
    BlockEntry entry = {};
    // This one test catches both a failed search (-1) and a hint or table index beyond the block
    // table. The sign is tested first because the cast would turn -1 into a huge number.
    if (index >= 0 && uint64_t(index) < GetBlockCount(tables)) {
        // The entry is copied while the lock is held, because the tables of a writable archive can
        // grow once it is released.
        entry = GetBlockEntry(tables, uint32_t(index));
        // Three things rule a block out: a different MD5 when a filter is given, a missing exists
        // flag, or another offset when one is expected. An expected offset of 4096 drops an entry
        // at 8192; a negative one accepts any offset.
        const bool dropped = (!IsZeroMD5(md5Filter) && memcmp(md5Filter, entry.md5, 16) != 0) ||
                             !(entry.flags & TSR_FILE_EXISTS) ||
                             (expectedOffset >= 0 && expectedOffset != entry.offset);
        if (!dropped) {
            // For a view the record names the parent that owns the tables, while the caller of
            // this function reports the view's handle as the place of the hit.
            record->archive = tables;
            record->blockIndex = index;
            record->entry = entry;
            // A delete marker is a result of its own and not a miss. It ends the walk, so copies
            // of the member in archives of lower priority stay hidden.
            result = (entry.flags & TSR_FILE_DELETE_MARKER) ? kFoundDeleteMarker : kFoundInArchive;
        }
    }
    if (lockTables)
        Kestrave::Lock::MutexLeave(&tables->m_mutex);
    ReleaseTablesArchive(archive, tables);
    return result;
}

} // namespace

// Gives null when a view's parent can't be resolved. The result must go to ReleaseTablesArchive
// together with the same archive, since only a parent carries an extra reference.
Archive* TablesArchive(Archive* archive)
{
    if (!archive->m_isView)
        return archive;
    return System_Tesral::GetArchivePtr(archive->m_parent, true);
}

void ReleaseTablesArchive(Archive* archive, Archive* tables)
{
    if (tables != nullptr && tables != archive)
        System_Tesral::RemoveInternalArchiveRef(tables);
}

// The prefix and the path are put together without a separator, so the prefix must bring its own.
// *prefixed is set even when the name doesn't fit.
bool BuildArchiveFileName(const Archive* archive, const char* path, char* out, int32_t maxLength,
                          bool* prefixed)
{
    const char* prefix = archive != nullptr ? archive->m_fullPath : "";
    const size_t prefixLength = strnlen(prefix, sizeof archive->m_fullPath);
    const size_t pathLength = strlen(path);
    *prefixed = prefixLength > 0;
    // The limit leaves one byte more than the terminator needs: with maxLength 10 at most 8
    // characters pass.
    if (maxLength <= 0 || prefixLength + pathLength >= size_t(maxLength - 1))
        return false;
    memcpy(out, prefix, prefixLength);
    memcpy(out + prefixLength, path, pathLength + 1);
    return true;
}

// The bare file name under the base path is tried first, the whole path second. Both attempts
// write to out, so path must not lie in the same buffer, and out may hold a rejected candidate
// when the result is false.
bool LooseFileExists(const char* path, uint32_t flags, char* out, int32_t outSize)
{
    char base[System_TSRGlobals::kPathChars + 1];
    if (flags & kLookupDiskBaseName) {
        const char* last = path;
        for (const char* p = path; *p; ++p)
            if (IsSeparator(*p))
                last = p + 1;
        BasePath(base, sizeof base);
        if (JoinBounded(out, outSize, base, last) && IsRegularFile(out))
            return true;
    }
    if ((flags & kLookupDiskPath) && DiskPathOf(path, out, outSize) && IsRegularFile(out))
        return true;
    return false;
}

bool DiskPathOf(const char* path, char* out, int32_t outSize)
{
    // The limit is the smaller of the caller's buffer and kLookupPathChars, so a larger buffer
    // does not admit longer paths.
    const int32_t limit = std::min(outSize, int32_t(kLookupPathChars));
    // A path with a root is taken as it stands; any other is placed under the base path.
    if (Kestrave::File::GetRootLength(path) != 0) {
        if (strlen(path) >= size_t(limit))
            return false;
        memmove(out, path, strlen(path) + 1);
        return true;
    }
    char base[System_TSRGlobals::kPathChars + 1];
    BasePath(base, sizeof base);
    return JoinBounded(out, limit, base, path);
}

// An open-addressing search: the first hash picks the starting slot and the other two identify the
// name, which is not itself compared. Returns the slot in the hash table, not the block index, or
// -1.
int64_t FindHashEntry(Archive* archive, const char* name, bool anyLocale)
{
    InitializeTables(archive);
    const std::vector<HashEntry>& table = archive->m_hashTable;
    const uint64_t count = table.size();
    if (count == 0)
        return -1;
    // The mask stands for a modulo only if the table size is a power of two. With 8 slots a hash
    // of 13 starts at 13 & 7 = 5, and the probe goes on through 6, 7 and 0.
    const uint64_t start = Kestrave::Tesral::HashString(name, 0) & (count - 1);
    if (table[start].blockIndex == kHashEntryFree)
        return -1;
    const uint32_t a = Kestrave::Tesral::HashString(name, 1);
    const uint32_t b = Kestrave::Tesral::HashString(name, 2);
    int64_t remembered = -1;
    uint64_t slot = start;
    do {
        const HashEntry& entry = table[slot];
        // A free slot ends the chain. A deleted one must not, because entries added after it may
        // lie further on, so it is merely skipped by the match below.
        if (entry.blockIndex == kHashEntryFree)
            break;
        if (entry.nameHashA == a && entry.nameHashB == b && entry.blockIndex != kHashEntryDeleted) {
            // An exact match of locale and platform wins at once, even over a neutral entry
            // remembered earlier.
            if (entry.locale == archive->m_locale && entry.platform == archive->m_platform)
                return int64_t(slot);
            // Value 0 counts as neutral for locale and platform. The search goes on in case an
            // exact match follows, and a later acceptable entry replaces an earlier one.
            if (anyLocale && (entry.locale == archive->m_locale || entry.locale == 0) &&
                (entry.platform == archive->m_platform || entry.platform == 0))
                remembered = int64_t(slot);
        }
        // In a table with no free slot, coming back to the start is what ends the loop.
        slot = (slot + 1) % count;
    } while (slot != start);
    return remembered;
}

uint32_t GetArchivesInPriorityOrder(HSArchive* out, uint32_t capacity)
{
    uint32_t count = 0;
    for (System_Tesral::ArchiveSlot& slot : System_Tesral::GetArchiveTable().m_table) {
        const HSArchive handle = slot.m_handle.load();
        // Closed archives that files still hold stay in the list: the lookup flags decide.
        if (handle != INVALID_ARCHIVE_HANDLE && slot.m_refCount.load() > 0 && count < capacity)
            out[count++] = handle;
    }
    // Priority sits in the handle's top bits and the serial below it: the handle orders both.
    std::sort(out, out + count, [](HSArchive a, HSArchive b) { return a > b; });
    return count;
}

// Runs the whole lookup: the disk if the flags ask for it, then the given archive, the archives
// after it, or all of them. On a result other than kNotFound or kFoundOnDisk, *archive comes with
// an internal reference that the caller must drop.
int32_t GetFileBlockEntry(HSArchive handle, const char* path, const uint8_t md5Filter[16],
                          uint32_t flags, HSArchive* foundHandle, Archive** archive,
                          int64_t* blockIndex, char* pathBuffer, int64_t expectedOffset,
                          BlockEntry* entry)
{
    if (path == nullptr) {
        KESTRAVE_ASSERT_FAILED("path != NULL", "");
        return kNotFound;
    }
    // *blockIndex is both input and output: the hint has to be read before the outputs are reset
    // below. A caller without a hint must set it to -1.
    const int64_t hint = blockIndex != nullptr ? *blockIndex : -1;
    HSArchive foundLocal = INVALID_ARCHIVE_HANDLE;
    Archive* archiveLocal = nullptr;
    int64_t indexLocal = -1;
    char pathLocal[kLookupPathChars];
    // Outputs the caller left out are pointed at locals, so the code below can write them without
    // testing.
    if (foundHandle == nullptr)
        foundHandle = &foundLocal;
    if (archive == nullptr)
        archive = &archiveLocal;
    if (blockIndex == nullptr)
        blockIndex = &indexLocal;
    if (pathBuffer == nullptr)
        pathBuffer = pathLocal;
    *foundHandle = INVALID_ARCHIVE_HANDLE;
    *archive = nullptr;
    *blockIndex = -1;
    pathBuffer[0] = '\0';

    Archive* given = System_Tesral::GetArchivePtr(handle, true);
    // The invalid handle means a search of all archives, but a handle that no longer resolves is
    // an error and does not widen the search.
    if (handle != INVALID_ARCHIVE_HANDLE && given == nullptr) {
        Kestrave::Debug::PushError(0, "GetFileBlockEntry - Null archive handle",
                                   Kestrave::Tesral::kErrorCategory);
        return kNotFound;
    }

    LookupRecord record;
    record.pathBuffer = pathBuffer;
    record.blockIndex = hint;
    int32_t result = kNotFound;
    HSArchive found = INVALID_ARCHIVE_HANDLE;
    // With either disk flag, loose files come before every archive, and a hit here leaves the
    // archive outputs empty.
    if (flags & (kLookupDiskPath | kLookupDiskBaseName)) {
        record.diskChecked = true;
        result =
            LooseFileExists(path, flags, pathBuffer, kLookupPathChars) ? kFoundOnDisk : kNotFound;
    }
    // Starts out empty and is moved from archive to archive in the walk. It stays on the one that
    // produced the hit until the function returns.
    System_Tesral::ArchiveLock holder(INVALID_ARCHIVE_HANDLE, false);
    if (result == kNotFound && !(flags & kLookupDiskOnly)) {
        const uint64_t hetHash = Kestrave::Tesral::HashFileNameHET(path);
        if ((flags & kLookupAfterArchive) || given == nullptr) {
            HSArchive list[System_Tesral::kArchiveSlots];
            const uint32_t count = GetArchivesInPriorityOrder(list, System_Tesral::kArchiveSlots);
            uint32_t at = 0;
            if ((flags & kLookupAfterArchive) && given != nullptr) {
                // Skips to the archive behind the given one. With the list 9, 7, 4 and the handle
                // 7 the walk starts at index 2 and sees only 4. If the handle is not in the list,
                // nothing is searched.
                while (at < count && list[at] != handle)
                    ++at;
                at = at < count ? at + 1 : count;
            }
            for (; at < count && result == kNotFound; ++at) {
                holder.Reset(list[at]);
                if (!holder)
                    continue;
                record.blockIndex = hint;
                result = LookupInArchive(holder.Get(), path, hetHash, md5Filter, expectedOffset,
                                         flags, &record);
                if (result != kNotFound)
                    found = list[at];
            }
        } else {
            result =
                LookupInArchive(given, path, hetHash, md5Filter, expectedOffset, flags, &record);
            if (result != kNotFound)
                found = handle;
        }
    } else if (result == kFoundOnDisk) {
        found = INVALID_ARCHIVE_HANDLE;
    }
    if ((result == kFoundInArchive || result == kFoundInDirectory ||
         result == kFoundDeleteMarker) &&
        record.archive != nullptr) {
        // The caller's reference is taken while the given archive's reference and the holder are
        // still in place; both go only afterwards.
        System_Tesral::AddInternalArchiveRef(record.archive);
        *archive = record.archive;
        *foundHandle = found;
        // Directory hits and delete markers return an archive but no block, so *blockIndex stays
        // -1 and *entry is not written.
        if (result == kFoundInArchive) {
            *blockIndex = record.blockIndex;
            if (entry != nullptr)
                *entry = record.entry;
        }
    }
    if (given != nullptr)
        System_Tesral::RemoveInternalArchiveRef(given);
    // The caller did not ask for the archive: its reference goes back now.
    if (archive == &archiveLocal && archiveLocal != nullptr)
        System_Tesral::RemoveInternalArchiveRef(archiveLocal);
    return result;
}

// True only for a live member in an archive's tables. If archive is not null, it then receives a
// reference that the caller must drop; in all other cases the reference is given back here.
bool LookupFileBlockEntry(HSArchive handle, const char* path, const uint8_t md5Filter[16],
                          uint32_t flags, HSArchive* foundHandle, Archive** archive,
                          BlockEntry* entry)
{
    Archive* found = nullptr;
    int64_t index = -1;
    BlockEntry copy = {};
    const int32_t result = GetFileBlockEntry(handle, path, md5Filter, flags, foundHandle, &found,
                                             &index, nullptr, -1, &copy);
    if (result == kFoundInArchive && found != nullptr) {
        if (entry != nullptr)
            *entry = copy;
        if (archive != nullptr)
            *archive = found;
        else
            System_Tesral::RemoveInternalArchiveRef(found);
        return true;
    }
    // A directory hit or a delete marker also came with a reference, though this function reports
    // it as not found.
    if (found != nullptr)
        System_Tesral::RemoveInternalArchiveRef(found);
    if (archive != nullptr)
        *archive = nullptr;
    return false;
}

} // namespace System_SFile

using namespace System_SFile;

int32_t SFileHasFile(HSArchive handle, const char* path, const uint8_t md5Filter[16],
                     uint32_t flags, HSArchive* foundHandle, int64_t* blockIndex,
                     int64_t expectedOffset)
{
    if (path == nullptr || path[0] == '\0') {
        KESTRAVE_ASSERT_FAILED(path == nullptr ? "path != NULL" : "path[0] != '\\0'", "");
        return kNotFound;
    }
    // Starting from -1 keeps the call from taking a hint, so for this function *blockIndex is
    // output only.
    int64_t index = -1;
    const int32_t result = GetFileBlockEntry(handle, path, md5Filter, flags, foundHandle, nullptr,
                                             &index, nullptr, expectedOffset);
    if (blockIndex != nullptr)
        *blockIndex = index;
    // A delete marker is reported as a missing file, although *foundHandle still names the archive
    // that holds it.
    return result == kFoundDeleteMarker ? kNotFound : result;
}

int32_t SFileHasFile(HSArchive handle, const char* path, uint32_t flags)
{
    static const uint8_t kAny[16] = {};
    return SFileHasFile(handle, path, kAny, flags, nullptr, nullptr, -1);
}

// Compares the archives that a full search finds for the two paths. Flags of 0 leave out the check
// for loose files, and a result other than kFoundInArchive counts as missing. A missing path1
// gives false, even if path2 is missing too.
bool SFileIsHigherPriority(const char* path1, const char* path2)
{
    static const uint8_t kAny[16] = {};
    HSArchive first = INVALID_ARCHIVE_HANDLE;
    HSArchive second = INVALID_ARCHIVE_HANDLE;
    if (GetFileBlockEntry(INVALID_ARCHIVE_HANDLE, path1, kAny, 0, &first, nullptr, nullptr, nullptr,
                          -1) != kFoundInArchive)
        return false;
    if (GetFileBlockEntry(INVALID_ARCHIVE_HANDLE, path2, kAny, 0, &second, nullptr, nullptr,
                          nullptr, -1) != kFoundInArchive)
        return true;
    // The larger handle has the higher priority, as in GetArchivesInPriorityOrder. Two members of
    // the same archive give false.
    return second < first;
}
