// The archive object of the archive library as the handle table, the archive lock and the
// archive functions see it: its handle and counts, its mutex, names, per-archive settings, close
// callback, parent (for a view) and storage. Callers never hold one: they hold an HSArchive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Kestrave/Lock.h"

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

// Archive flag: the archive was opened for writing.
constexpr uint32_t SFILE_ARCHIVE_WRITE_PERMISSION = 0x10;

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

    char m_name[kArchiveNameChars] = {};
    char m_subPath[kArchiveNameChars] = {};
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

    uint32_t m_flags = 0;
    uint32_t m_sectorSize = 4096;
    // Bytes of stored data covered by one raw-chunk MD5 (0: the archive has none).
    uint32_t m_rawChunkMD5Size = 0;
    // The handle of the archive's storage file; the archive owns one reference on it.
    System_Tesral::StackedHandle* m_storageHandle = nullptr;
};

} // namespace System_SFile
