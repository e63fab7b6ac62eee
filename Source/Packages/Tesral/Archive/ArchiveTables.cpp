// Loading an archive's tables on first need.
#include "Packages/Tesral/Archive/ArchiveTables.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "Packages/Tesral/Archive/ArchiveOpen.h"
#include "Packages/Tesral/Archive/ArchiveScan.h"
#include "Packages/Tesral/Archive/ListfileTables.h"
#include "Packages/Tesral/Archive/WriteCheckpoint.h"
#include "Packages/Tesral/Archive/WriterLock.h"
#include "Packages/Tesral/ArchiveLock.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/Codecs/SComp.h"
#include "Packages/Tesral/Format/ByteOrder.h"
#include "Packages/Tesral/Format/Cipher.h"
#include "Packages/Tesral/Format/FormatConstants.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Repair/RepairOnDemand.h"
#include "Packages/Tesral/StreamingSeam.h"
#include "Packages/Tesral/TesralErrors.h"
#include "Packages/Tesral/TesralGlobals.h"
#include "Packages/Util/MD5.h"
#include "System/Log/Log.h"

namespace System_SFile {

namespace {

using Kestrave::Tesral::Format::kBlockTableKey;
using Kestrave::Tesral::Format::kHashTableKey;

constexpr const char kRepairLog[] = "Logs/repair-on-demand.log";

bool RepairOff()
{
    return System_TSRGlobals::GetGlobals()->repairOff != 0;
}

void TableError(const char* format, const Archive* archive)
{
    fprintf(stderr, format, archive->m_name);
}

bool StorageRead(const Archive* archive, uint8_t* destination, uint64_t position, uint32_t length)
{
    System_Tesral::StackedHandleRef holder(archive->m_storageHandle);
    uint32_t amount = length;
    return System_Tesral::StackedRead(&holder, destination, int64_t(position), &amount) &&
           amount == length;
}

void MD5Text(const uint8_t digest[16], char out[33])
{
    Kestrave::Util::MD5ToString(digest, out, 33);
}

bool HandleLoadAndVerify(Archive* archive, uint8_t* buffer, uint64_t position, uint64_t length,
                         const uint8_t expected[16])
{
    System_Tesral::StackedHandle* storage = archive->m_storageHandle;
    const char* name = storage->name != nullptr ? storage->name : archive->m_name;
    const long long absolute = (long long)(position + uint64_t(storage->dataOffset));
    Kestrave::Log::Printf(
        0, kRepairLog, "Detected Tesral B/H table error: file = %s, offset = %lld, length = %d\n",
        name, absolute, int(length));
    if (storage->stream == nullptr ||
        System_Tesral::GetStreamingSeam().isStorageReadOnly(storage->stream)) {
        Kestrave::Log::Printf(0, kRepairLog,
                              "Could not repair because the storage file (\"%s\") is readonly.\n",
                              name);
        return false;
    }
    System_Tesral::StackedHandleRef holder(storage);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!System_Tesral::RepairChunk(&holder, int64_t(absolute), int64_t(length)))
            return false;
        uint8_t digest[16];
        if (StorageRead(archive, buffer, position, uint32_t(length))) {
            Kestrave::Util::MD5::Compute(digest, buffer, int32_t(length));
            if (std::memcmp(digest, expected, 16) == 0) {
                Kestrave::Log::Printf(0, kRepairLog,
                                      "Successfully re-read and verify the bad section: file = "
                                      "%s, offset = %lld, length = %d\n",
                                      name, absolute, int(length));
                return true;
            }
            char want[33], got[33];
            MD5Text(expected, want);
            MD5Text(digest, got);
            System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_INVALID,
                                             "%s - fail md5 verification %s %s",
                                             "HandleLoadAndVerify", want, got);
        }
        Kestrave::Log::Printf(
            0, kRepairLog,
            "Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
            name, absolute, int(length));
    }
    return false;
}

// The stored bytes of a classic table, decrypted and, when the stored size differs from the
// entries' size, decompressed. False for sizes that the stored bytes cannot hold.
bool ReadClassicTable(Archive* archive, uint64_t position, uint64_t storedSize, uint32_t count,
                      uint32_t key, const uint8_t md5[16], std::vector<uint8_t>* out)
{
    const uint64_t full = uint64_t(count) * 16;
    const bool compressed = storedSize != full;
    if (storedSize > UINT32_MAX || full > UINT32_MAX)
        return false;
    if (!compressed && position + full > ArchiveSpace(archive))
        return false;
    if (compressed &&
        (storedSize == 0 || storedSize > full || full > storedSize * kMaxInflateRatio ||
         position + storedSize > ArchiveSpace(archive)))
        return false;
    std::vector<uint8_t> stored(storedSize);
    if (!ReadTableData(archive, stored.data(), position, storedSize, md5))
        return false;
    Kestrave::Tesral::DecryptBlock(stored.data(), uint32_t(storedSize), key);
    if (!compressed) {
        *out = std::move(stored);
        return true;
    }
    std::vector<uint8_t> table(full);
    uint32_t length = uint32_t(full);
    if (!System_SComp::Decompress(table.data(), &length, stored.data(), uint32_t(storedSize)) ||
        length != full)
        return false;
    archive->m_options.compressTables = 1;
    *out = std::move(table);
    return true;
}

bool ReadHashTable(Archive* archive)
{
    const ArchiveHeader& header = archive->m_header;
    std::vector<uint8_t> bytes;
    const uint64_t stored = header.blockTablePos - header.hashTablePos;
    return ReadClassicTable(archive, header.hashTablePos, stored, header.hashTableCount,
                            kHashTableKey, header.md5HashTable, &bytes) &&
           ParseHashTable(bytes.data(), bytes.size(), header.hashTableCount, header.blockTableCount,
                          &archive->m_hashTable);
}

bool ReadBlockTable(Archive* archive)
{
    const ArchiveHeader& header = archive->m_header;
    const uint64_t end =
        header.extBlockTablePos != 0 ? header.extBlockTablePos : header.archiveSize64;
    if (end < header.blockTablePos)
        return false;
    std::vector<uint8_t> bytes;
    return ReadClassicTable(archive, header.blockTablePos, end - header.blockTablePos,
                            header.blockTableCount, kBlockTableKey, header.md5BlockTable, &bytes) &&
           ParseBlockTable(bytes.data(), bytes.size(), nullptr, 0, header.blockTableCount,
                           &archive->m_blockTable);
}

bool ReadExtendedTable(Archive* archive)
{
    const ArchiveHeader& header = archive->m_header;
    const uint64_t length = uint64_t(header.blockTableCount) * 2;
    if (header.extBlockTablePos + length > ArchiveSpace(archive))
        return false;
    std::vector<uint8_t> bytes(length);
    if (!ReadTableData(archive, bytes.data(), header.extBlockTablePos, length,
                       header.md5ExtBlockTable))
        return false;
    for (uint32_t i = 0; i < header.blockTableCount; ++i) {
        const uint64_t high = uint64_t(bytes[size_t(i) * 2] | bytes[size_t(i) * 2 + 1] << 8);
        archive->m_blockTable[i].offset += int64_t(high << 32);
    }
    return true;
}

// The data of a stored HET or BET. Data that would inflate beyond what the archive's tables may
// take is refused before it is inflated.
bool ReadNewFormatTable(Archive* archive, uint64_t position, uint64_t storedSize, uint32_t key,
                        uint32_t signature, const uint8_t md5[16], std::vector<uint8_t>* data,
                        bool* compressed)
{
    const uint64_t space = ArchiveSpace(archive);
    if (position == 0 || storedSize < kTableHeaderSize || storedSize > UINT32_MAX ||
        position > space || storedSize > space - position)
        return false;
    std::vector<uint8_t> stored(storedSize);
    TableHeader header{};
    return ReadTableData(archive, stored.data(), position, storedSize, md5) &&
           ParseTableHeader(stored.data(), stored.size(), &header) &&
           header.uncompressedSize <= TableMemoryBudget(space) &&
           DecodeStoredTable(stored.data(), stored.size(), signature, key, data, compressed);
}

// The entry count of BET data, read from its header before the table is parsed.
uint32_t BetEntryCount(const std::vector<uint8_t>& data)
{
    return data.size() >= 8 ? LoadLE32(data.data() + 4) : 0;
}

bool ReadNewFormatTables(Archive* archive)
{
    const ArchiveHeader& header = archive->m_header;
    std::vector<uint8_t> data;
    bool compressed = false;
    auto bet = std::make_unique<BlockEntryTable>();
    // The BET describes the blocks the header counts: one that claims more is refused before its
    // entries and side arrays are allocated.
    if (!ReadNewFormatTable(archive, header.betPos, header.betSize, kBlockTableKey, kBetSignature,
                            header.md5Bet, &data, &compressed) ||
        BetEntryCount(data) > header.blockTableCount ||
        !ParseBlockEntryTable(data.data(), data.size(), archive->m_flags, bet.get()))
        return false;
    auto het = std::make_unique<HashEntryTable>();
    if (!ReadNewFormatTable(archive, header.hetPos, header.hetSize, kHashTableKey, kHetSignature,
                            header.md5Het, &data, &compressed) ||
        !ParseHashEntryTable(data.data(), data.size(), het.get()))
        return false;
    if (compressed)
        archive->m_options.compressTables = 1;
    archive->m_newBlockTable = std::move(bet);
    archive->m_newHashTable = std::move(het);
    return true;
}

bool IsStreamed(const Archive* archive)
{
    return (archive->m_flags & SFILE_ARCHIVE_STREAMED) != 0;
}

bool NotLocal(Archive* archive)
{
    ResetTables(archive, 1);
    System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_NOT_LOCAL,
                                     "InitializeTables - not local");
    return false;
}

bool UsesNewFormat(const Archive* archive)
{
    return archive->m_header.version > 1 &&
           (archive->m_flags & (SFILE_ARCHIVE_NEW_FORMAT_TABLES |
                                SFILE_ARCHIVE_WRITE_PERMISSION)) == SFILE_ARCHIVE_NEW_FORMAT_TABLES;
}

// Whether another writer has changed the storage since the archive read its header (a session
// marked it, or a commit or restore wrote another): the tables just read, or not read, are then
// not the file's, and the reason goes on the error stack. An archive in a session of its own
// read its tables before it began.
bool ChangedByAnotherWriter(Archive* archive)
{
    if (archive->m_closeCallback != nullptr || archive->m_writerLock >= 0)
        return false;
    uint8_t stored[kHeaderSizeV3];
    const uint32_t size = LoadedHeaderSize(archive);
    // A storage that cannot answer shows no change.
    if (!StorageRead(archive, stored, 0, size) || IsLoadedHeader(archive, stored, size))
        return false;
    const System_Tesral::StackedHandle* storage = archive->m_storageHandle;
    const bool session = storage->name != nullptr && storage->name[0] != 0 &&
                         InAnotherWritersSession(storage->name, archive->m_headerOffset);
    System_Tesral::ReportErrorFormat(Kestrave::Tesral::SFILE_ERROR_FILE_IO_ERROR,
                                     "InitializeTables - archive \"%s\" %s", archive->m_name,
                                     session ? "is being changed by another writer"
                                             : "was changed by another writer since it was opened");
    return true;
}

// Tables read from a storage that another writer has changed are dropped without counting as
// loaded: the header's counts stay, and the next lookup reads the tables again, so that it says
// why it fails as well and finds the members once the header on disk is the loaded one again
// (the other writer's session undone).
bool DropTablesOfAnotherWriter(Archive* archive)
{
    const uint32_t hashEntries = archive->m_header.hashTableCount;
    const uint32_t blocks = archive->m_header.blockTableCount;
    ResetTables(archive, 0);
    archive->m_header.hashTableCount = hashEntries;
    archive->m_header.blockTableCount = blocks;
    archive->m_tablesInitialised = false;
    return false;
}

bool Refuse(Archive* archive, const char* line)
{
    if (ChangedByAnotherWriter(archive))
        return DropTablesOfAnotherWriter(archive);
    TableError(line, archive);
    ResetTables(archive, 1);
    return false;
}

// The classic tables, and from them the new-format ones when those are asked for.
bool LoadClassicTables(Archive* archive)
{
    const ArchiveHeader& header = archive->m_header;
    System_Tesral::StackedHandle* storage = archive->m_storageHandle;
    if (IsStreamed(archive)) {
        const int64_t blockEnd = int64_t(header.blockTablePos + header.blockTableSize);
        if (IsRangeLocal(storage, int64_t(header.hashTablePos),
                         int64_t(header.blockTablePos - header.hashTablePos)) != 1 ||
            IsRangeLocal(storage, int64_t(header.blockTablePos),
                         blockEnd - int64_t(header.blockTablePos)) != 1 ||
            (header.extBlockTablePos != 0 &&
             IsRangeLocal(storage, int64_t(header.extBlockTablePos),
                          int64_t(header.blockTableCount) * 2) != 1))
            return NotLocal(archive);
    }
    if (!ReadHashTable(archive))
        return Refuse(archive, "Unable to read archive hash table: \"%s\"\n");
    if (!ReadBlockTable(archive))
        return Refuse(archive, "Unable to read archive block table: \"%s\"\n");
    if (header.extBlockTablePos != 0 && !ReadExtendedTable(archive))
        return Refuse(archive, "Unable to read extended block table: \"%s\"\n");
    if (UsesNewFormat(archive)) {
        auto bet = std::make_unique<BlockEntryTable>();
        auto het = std::make_unique<HashEntryTable>();
        if (BuildBlockEntryTable(archive->m_blockTable.data(),
                                 uint32_t(archive->m_blockTable.size()), archive->m_flags,
                                 bet.get()) &&
            BuildNameTablesFromListfile(archive, het.get(), bet.get())) {
            archive->m_newBlockTable = std::move(bet);
            archive->m_newHashTable = std::move(het);
            archive->m_blockTable.clear();
            archive->m_hashTable.clear();
        }
    }
    return true;
}

bool LoadTables(Archive* archive)
{
    const ArchiveHeader& header = archive->m_header;
    if (header.hashTableCount == 0 || header.blockTableCount == 0)
        return Refuse(archive, "Unable to read archive hash/block table: \"%s\"\n");
    bool newTables = false;
    if (UsesNewFormat(archive)) {
        if (IsStreamed(archive) && (IsRangeLocal(archive->m_storageHandle, int64_t(header.betPos),
                                                 int64_t(header.betSize)) != 1 ||
                                    IsRangeLocal(archive->m_storageHandle, int64_t(header.hetPos),
                                                 int64_t(header.hetSize)) != 1))
            return NotLocal(archive);
        newTables = ReadNewFormatTables(archive);
        if (!newTables) {
            archive->m_newBlockTable.reset();
            archive->m_newHashTable.reset();
        }
    }
    if (newTables) {
        // The BET's entries are the archive's blocks (never more than the header counts).
        archive->m_header.blockTableCount = archive->m_newBlockTable->m_numEntries;
    } else if (!LoadClassicTables(archive)) {
        return false;
    }
    if (System_TSRGlobals::GetGlobals()->attributesOff == 0 &&
        !ReadAttributes(archive, IsStreamed(archive)))
        TableError("Unable to read extra attributes: \"%s\"\n", archive);
    return true;
}

// How long a lookup waits for another writer's session to end before it gives up with that
// reason, and how often it looks meanwhile.
constexpr std::chrono::milliseconds kSessionWait{2000};
constexpr std::chrono::milliseconds kSessionPoll{2};

const char* StorageNameOf(const Archive* archive)
{
    const System_Tesral::StackedHandle* storage = archive->m_storageHandle;
    return storage != nullptr && storage->name != nullptr && storage->name[0] != 0 ? storage->name
                                                                                   : nullptr;
}

// The tables loaded once; false with the tables left unloaded (m_tablesInitialised false) when
// another writer changed the storage since its header was read.
bool LoadTablesOnce(Archive* archive)
{
    // A storage opened while another writer's session grew the file sees it at its size then:
    // opened again, it sees the file as the header read after that session's commit describes it.
    if (archive->m_closeCallback == nullptr && archive->m_writerLock < 0 && !IsStreamed(archive) &&
        StorageNameOf(archive) != nullptr &&
        ArchiveSpace(archive) < uint64_t(std::max<int64_t>(archive->m_archiveEnd, 0))) {
        System_Tesral::StackedHandleRef storage(archive->m_storageHandle);
        SFileReopenFile(&storage);
    }
    if (!LoadTables(archive))
        return false;
    // Tables read while another writer changed the file may hold its new bytes: they go.
    if (ChangedByAnotherWriter(archive))
        return DropTablesOfAnotherWriter(archive);
    archive->m_offsetIndexBuilt = false;
    archive->m_tablesInitialised = true;
    return true;
}

// After the tables could not be read because another writer changed the storage: waits until
// the deadline for that writer's session to end, restores a checkpoint that a writer which died
// left behind (as the next open would), and takes the header now stored when it is another (the
// other writer committed; the storage is opened again to see the file as it is now). False when
// sessions outlasted the deadline (the reason is on the error stack) or the storage holds no
// archive now.
bool AwaitOtherWriter(Archive* archive, std::chrono::steady_clock::time_point deadline)
{
    const char* name = StorageNameOf(archive);
    if (name == nullptr || archive->m_tablesInitialised)
        return false;
    for (;;) {
        while (InAnotherWritersSession(name, archive->m_headerOffset)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(kSessionPoll);
        }
        RestoreArchiveCheckpoint(name);
        uint8_t stored[kHeaderSizeV3];
        const uint32_t size = LoadedHeaderSize(archive);
        if (StorageRead(archive, stored, 0, size) && IsLoadedHeader(archive, stored, size))
            return true;
        // Nothing was read from the tables yet: the archive takes the committed header as an
        // open now would.
        System_Tesral::StackedHandleRef storage(archive->m_storageHandle);
        SFileReopenFile(&storage);
        if (ScanForArchive(archive, archive->m_flags & ~SFILE_ARCHIVE_LOAD_TABLES))
            return true;
        // The next session may have begun right after the commit.
        if (!InAnotherWritersSession(name, archive->m_headerOffset) ||
            std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

} // namespace

uint64_t ArchiveSpace(const Archive* archive)
{
    System_Tesral::StackedHandleRef holder(archive->m_storageHandle);
    int64_t size = 0;
    if (!System_Tesral::StackedGetSize(&holder, &size) || size < 0)
        return 0;
    return uint64_t(size);
}

bool InitializeTables(Archive* archive)
{
    if (archive->m_tablesInitialised)
        return true;
    System_Tesral::ArchiveLock lock(archive->m_handle);
    if (archive->m_tablesInitialised)
        return true;
    if (archive->m_isView) {
        System_Tesral::ArchiveLock parent(archive->m_parent, false);
        const bool loaded = parent && InitializeTables(parent.Get());
        archive->m_tablesInitialised = loaded;
        return loaded;
    }
    if (archive->m_isDirectory || archive->m_storageHandle == nullptr)
        return false;
    if (!archive->m_hashTable.empty() || archive->m_newBlockTable)
        return true;
    // Another writer's session (or commit) is waited for, within a bound, and the committed
    // tables read then: a member that exists is never answered as absent for it.
    const auto deadline = std::chrono::steady_clock::now() + kSessionWait;
    while (!LoadTablesOnce(archive)) {
        if (!AwaitOtherWriter(archive, deadline) || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return true;
}

void ResetTables(Archive* archive, uint32_t hashEntries)
{
    archive->m_blockTable.clear();
    archive->m_newBlockTable.reset();
    archive->m_newHashTable.reset();
    archive->m_header.blockTableCount = 0;
    archive->m_header.hashTableCount = hashEntries;
    HashEntry free;
    std::memset(&free, 0xFF, sizeof(free));
    archive->m_hashTable.assign(hashEntries, free);
    archive->m_offsetIndex.clear();
    archive->m_offsetIndexBuilt = true;
    archive->m_tablesInitialised = true;
}

bool ReadTableData(Archive* archive, uint8_t* destination, uint64_t position, uint64_t length,
                   const uint8_t expectedMD5[16])
{
    static const uint8_t kZero[16] = {};
    if (length == 0 && std::memcmp(expectedMD5, kZero, 16) == 0)
        return false;
    if (length > UINT32_MAX || !StorageRead(archive, destination, position, uint32_t(length)))
        return false;
    // The header's raw-chunk size is an unsigned count below 2^31 (the header rules refuse any
    // other); 0 means the tables carry no digests to check.
    if (archive->m_header.rawChunkSize == 0)
        return true;
    uint8_t digest[16];
    Kestrave::Util::MD5::Compute(digest, destination, int32_t(length));
    if (std::memcmp(digest, expectedMD5, 16) == 0)
        return true;
    if (RepairOff())
        return false;
    return HandleLoadAndVerify(archive, destination, position, length, expectedMD5);
}

int32_t IsRangeLocal(System_Tesral::StackedHandle* storage, int64_t position, int64_t length)
{
    const System_Tesral::StreamingSeam& seam = System_Tesral::GetStreamingSeam();
    if (!seam.isInitialised() || storage == nullptr || storage->stream == nullptr ||
        !seam.isStreamed(storage->stream) || length == 0)
        return 1;
    return seam.isRangeLocal(storage->stream, position + storage->dataOffset, length) ? 1 : 0;
}

} // namespace System_SFile
