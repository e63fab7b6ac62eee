// The archive object of the archive library as the handle table, the archive lock and the
// archive functions see it: its handle and counts, its mutex, names, per-archive settings, close
// callback, parent (for a view) and storage. Callers never hold one: they hold an HSArchive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Kestrave/Lock.h"
#include "Packages/Tesral/Format/HetBet.h"
#include "Packages/Tesral/Format/TsrFormat.h"
#include "Packages/Util/MD5.h"

using HSArchive = uint64_t;
constexpr HSArchive INVALID_ARCHIVE_HANDLE = 0;

namespace Kestrave::Tesral {

// Checksum flags of new files.
constexpr uint32_t TSR_ATTRIB_CRC = 1;
constexpr uint32_t TSR_ATTRIB_MD5 = 4;

} // namespace Kestrave::Tesral

namespace System_Tesral {
struct StackedHandle;
}

namespace System_SFile {

class Archive;
struct ListfileState;

// One name of an archive's name list with its block (-1 for the special members).
struct NameListEntry
{
    const char* name;
    int64_t blockIndex;
};

// Open flags of an archive (m_flags).
constexpr uint32_t SFILE_ARCHIVE_HEADER_AT_START = 0x8; // no scan, one repair attempt
constexpr uint32_t SFILE_ARCHIVE_WRITE_PERMISSION = 0x10;
constexpr uint32_t SFILE_ARCHIVE_LAST_ARCHIVE = 0x20;
constexpr uint32_t SFILE_ARCHIVE_NEW_FORMAT_TABLES = 0x400;
constexpr uint32_t SFILE_ARCHIVE_LOAD_TABLES = 0x800;
constexpr uint32_t SFILE_ARCHIVE_NO_SIZE_ON_COMMIT = 0x4000;
constexpr uint32_t SFILE_ARCHIVE_SHARE_WRITE = 0x8000;
constexpr uint32_t SFILE_ARCHIVE_FORCE_REMOVE = 0x10000;
constexpr uint32_t SFILE_ARCHIVE_STREAMED = 0x20000;

// The creation options of an archive (SFileInitArchiveOptions fills the defaults).
struct SFileArchiveOptions
{
    uint32_t sectorsize = 0x4000;
    uint32_t reserved = 0;
    uint8_t compressTables = 0;
    uint8_t newFormat = 0;
    int32_t rawChunkSize = 0;
    uint64_t setSizeOnCommit = 1;
    uint64_t minimumSize = 0;
};

// The storage under an archive, as far as the archive functions reach it.
class ArchiveStorage
{
public:
    virtual ~ArchiveStorage() = default;
    virtual bool Flush() = 0;
    virtual void PurgeCache() = 0;
};

// An archive's signer; destroyed at teardown.
class ArchiveSigner
{
public:
    virtual ~ArchiveSigner() = default;
};

// A read verification of a member that a Close interrupted, resumed by the next open of the block.
struct SavedSigningState
{
    uint32_t blockIndex;
    int64_t position;
    Kestrave::Util::MD5 md5;
    uint32_t crc32;
};

// Runs when the archive's last internal reference goes (the commit); its result is the close's.
using CloseCallback = bool (*)(Archive* archive);

constexpr int32_t kArchiveNameChars = 260;
constexpr int32_t kArchivePathChars = 1024;

class Archive
{
public:
    // Takes the next serial of the process-wide counter (0x80000000 for the first archive).
    Archive();
    virtual ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    HSArchive m_handle = INVALID_ARCHIVE_HANDLE;
    uint32_t m_serial;
    uint32_t m_priority = 0; // 16 bits; larger values are refused when the slot is claimed
    std::atomic<int32_t> m_externalRefcount{0};
    Kestrave::Lock::Mutex m_mutex;

    char m_name[kArchivePathChars] = {};
    char m_subPath[kArchivePathChars] = {};
    char m_fullPath[kArchivePathChars] = {};

    CloseCallback m_closeCallback = nullptr;
    std::unique_ptr<ArchiveSigner> m_signer;
    std::unique_ptr<ArchiveStorage> m_storage;
    bool m_isView = false;
    bool m_isDirectory = false;
    HSArchive m_parent = INVALID_ARCHIVE_HANDLE; // a view's parent

    uint16_t m_locale = 0;
    uint8_t m_platform = 0;
    void* m_userPointer = nullptr;
    uint32_t m_checksumFlags = Kestrave::Tesral::TSR_ATTRIB_CRC | Kestrave::Tesral::TSR_ATTRIB_MD5;
    std::vector<uint16_t> m_compressionTypes{0x02};
    std::atomic<int32_t> m_disableCount{0};

    // The listfile text and the name list built from it while m_listfileRefcount holds it; the
    // completeness flag tells whether every live hash entry got a name.
    std::unique_ptr<ListfileState> m_listfile;
    std::vector<NameListEntry> m_nameList;
    int32_t m_listfileRefcount = 0;
    bool m_listfileComplete = false;
    // Expected MD5s of files verified while they are read, by lower-cased name.
    std::unordered_map<std::string, std::array<uint8_t, 16>> m_fileSignatures;
    // "(patch_metadata)" as loaded, with a terminating NUL.
    std::vector<uint8_t> m_patchMetadata;
    bool m_patchMetadataLoaded = false;
    // Interrupted read verifications, oldest first; taken and added under m_mutex.
    std::vector<SavedSigningState> m_savedSigningStates;
    Kestrave::Lock::Mutex m_patchMetadataMutex;

    uint32_t m_flags = 0;
    uint32_t m_sectorSize = 4096;
    // Bytes of stored data covered by one raw-chunk MD5 (0: the archive has none).
    uint32_t m_rawChunkMD5Size = 0;
    // The handle of the archive's storage file; the archive owns one reference on it.
    System_Tesral::StackedHandle* m_storageHandle = nullptr;

    // The header as found (m_headerBytes holds its stored bytes, zero past its size) and where:
    // absolute positions of the header and of the archive's end, the user data in front of it.
    ArchiveHeader m_header;
    uint8_t m_headerBytes[kHeaderSizeV3] = {};
    int64_t m_headerOffset = 0;
    // Moved on by the placement of new bytes (under the reservation mutex) while lookups and
    // member opens read it under the archive mutex or none: atomic.
    std::atomic<int64_t> m_archiveEnd{0};
    int64_t m_userDataStart = 0;
    uint32_t m_userDataSize = 0;
    SFileArchiveOptions m_options;

    // The tables: the classic arrays or, when the new-format tables are used, the BET and HET.
    // Loaded on first need (InitializeTables); a failed load leaves empty tables, marked loaded.
    std::unique_ptr<BlockEntryTable> m_newBlockTable;
    std::unique_ptr<HashEntryTable> m_newHashTable;
    std::vector<BlockEntry> m_blockTable;
    std::vector<HashEntry> m_hashTable;
    std::atomic<bool> m_tablesInitialised{false};
    // Which kinds of per-block values "(attributes)" held (its flag bits).
    uint32_t m_attributesPresent = 0;
    // Block offset to block index, built on demand.
    std::multimap<int64_t, uint32_t> m_offsetIndex;
    bool m_offsetIndexBuilt = false;

    // Where new bytes go while the archive is changed (archive-relative; -1 until computed), the
    // sizes promised to members being written, and the mutex that guards both.
    int64_t m_appendCursor = -1;
    int64_t m_outstandingReservation = 0;
    Kestrave::Lock::Mutex m_reservationMutex;
    // Space below the cursor that no live member owns (archive-relative start -> end), and the
    // same spans by their length. Rebuilt from the blocks when a change begins and at the
    // commit; members written meanwhile take from it and give their unused tails back to it.
    std::map<int64_t, int64_t> m_freeSpans;
    std::multimap<int64_t, int64_t> m_freeBySize;
    // Set by the commit while it writes its own members: they go to the cursor, in front of the
    // tables, so that the next change's checkpoint stays small.
    bool m_placeAtEnd = false;
    // A member's data could not be written: the session commits nothing.
    std::atomic<bool> m_memberWriteFailed{false};
    // The stored spans (archive-relative [start, end), by start) of the blocks that held files
    // when the change began and lie in front of the checkpoint's table region. Until the commit
    // has finished the old tables still point at their bytes and no checkpoint holds them, so no
    // new bytes are placed over them, even when their files are removed meanwhile.
    std::vector<std::pair<int64_t, int64_t>> m_protectedSpans;
    // The locked write checkpoint (-1: none) and whether the commit finished.
    int m_checkpointLock = -1;
    bool m_committed = false;
    // The mark of this session's header while it runs (Archive/WriteCheckpoint.h).
    uint32_t m_sessionToken = 0;
    // The storage file's writer lock (Archive/WriterLock.h; -1: not held).
    int m_writerLock = -1;
    // The process that holds the archive's locks and whose write session it is (0: none). A
    // forked child's copy of the archive neither changes nor commits it, nor lets its locks go.
    int32_t m_writerProcess = 0;
};

} // namespace System_SFile
