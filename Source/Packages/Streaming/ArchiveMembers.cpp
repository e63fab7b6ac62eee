// Members as the streaming side sees them: their place in the storage stream, the step along a
// delta chain, the spans a range covers, the query lock and the requests of one range.
#include "Packages/Streaming/ArchiveMembers.h"

#include <algorithm>
#include <cstring>

#include "Packages/Streaming/ArchiveStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/DeltaLayers.h"
#include "Packages/Tesral/FileLookup.h"
#include "Packages/Tesral/Reservation.h"
#include "Packages/Tesral/StackedTesral.h"

namespace Kestrave::Streaming {
namespace {

using System_Tesral::IS_DELTA_FILE;
using System_Tesral::kMetadataRecordSize;
using System_Tesral::kOpenRawDelta;
constexpr uint32_t kTagPatch = 0x48435450; // "PTCH"
constexpr uint32_t kTagMD5 = 0x5F35444D;   // "MD5_"
constexpr uint32_t kPatchHeaderSize = 16;
constexpr uint32_t kMD5ChunkSize = 40;
// No patch holds this many chunks in front of its MD5s.
constexpr int32_t kMaxChunkSteps = 64;

uint32_t LE32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

bool ReadAt(HSFile file, int64_t offset, uint8_t* out, uint32_t length)
{
    SFileSetFilePosition(file, offset);
    uint32_t read = 0;
    return SFileReadFile(file, out, length, &read) && read == length;
}

// The base and target MD5s of the patch's "MD5_" chunk, read from the member opened in raw delta
// mode: its patch bytes, or its stored bytes with the metadata record in front.
bool ReadDeltaMD5s(HSFile file, uint8_t base[16], uint8_t target[16])
{
    uint8_t header[8];
    if (!ReadAt(file, 0, header, sizeof header))
        return false;
    int64_t cursor = 0;
    if (LE32(header) != kTagPatch && (LE32(header) & 0xFFFF) == kMetadataRecordSize &&
        header[2] == 0) {
        uint8_t flags[4];
        if (!ReadAt(file, 4, flags, sizeof flags) || LE32(flags) != IS_DELTA_FILE)
            return false;
        cursor = kMetadataRecordSize;
    }
    for (int32_t step = 0; step < kMaxChunkSteps; ++step) {
        if (!ReadAt(file, cursor, header, sizeof header))
            return false;
        const uint32_t tag = LE32(header);
        const uint32_t size = LE32(header + 4);
        if (tag == kTagMD5) {
            uint8_t chunk[kMD5ChunkSize];
            if (!ReadAt(file, cursor, chunk, sizeof chunk))
                return false;
            std::memcpy(base, chunk + 8, 16);
            std::memcpy(target, chunk + 24, 16);
            return true;
        }
        if (tag == kTagPatch)
            cursor += kPatchHeaderSize;
        else if (size == 0)
            return false;
        else
            cursor += size;
    }
    return false;
}

} // namespace

int64_t TsrLocalityRecord::RawSize() const
{
    return entry.sizealloc <= 0
               ? entry.sizealloc
               : int64_t(System_SFile::ChunkedSize(uint64_t(entry.sizealloc), chunk));
}

void FillStorage(System_SFile::Archive* archive, TsrLocalityRecord* record)
{
    System_SFile::Archive* tables = System_SFile::TablesArchive(archive);
    System_SFile::Archive* storage = tables ? tables : archive;
    System_Tesral::StackedHandle* handle = storage->m_storageHandle;
    record->stream = handle ? handle->stream : nullptr;
    record->base = handle ? handle->dataOffset : 0;
    record->chunk = storage->m_rawChunkMD5Size;
    record->sectorSize = storage->m_sectorSize;
    if (tables)
        System_SFile::ReleaseTablesArchive(archive, tables);
}

bool LookupMember(HSArchive archive, const char* name, const uint8_t md5[16], uint32_t flags,
                  TsrLocalityRecord* record)
{
    static const uint8_t kAny[16] = {};
    if (!name)
        return false;
    HSArchive found = INVALID_ARCHIVE_HANDLE;
    System_SFile::Archive* owner = nullptr;
    System_SFile::BlockEntry entry = {};
    if (!System_SFile::LookupFileBlockEntry(archive, name, md5 ? md5 : kAny, flags, &found, &owner,
                                            &entry))
        return false;
    // The record follows the member to the archive that holds it: the next step of a delta
    // chain is looked for after that archive.
    record->archive = found;
    record->entry = entry;
    FillStorage(owner, record);
    System_Tesral::RemoveInternalArchiveRef(owner);
    return true;
}

DeltaStep NextDeltaBase(TsrLocalityRecord* record, const char* name)
{
    if (!record->entry.patch)
        return DeltaStep::None;
    HSFile file = nullptr;
    if (SFileOpenFileEx(record->archive, name, record->entry.md5, kOpenRawDelta, &file, nullptr,
                        -1) == 0)
        return DeltaStep::Failed;
    uint8_t base[16];
    uint8_t target[16];
    const bool read = ReadDeltaMD5s(file, base, target);
    SFileCloseFile(file);
    if (!read || std::memcmp(base, target, 16) == 0)
        return DeltaStep::Failed;
    return LookupMember(record->archive, name, base, System_SFile::kLookupAfterArchive, record)
               ? DeltaStep::Moved
               : DeltaStep::Failed;
}

MemberSpans SpansOf(const TsrLocalityRecord& record, int64_t offset, int64_t length)
{
    MemberSpans spans = {record.At(offset), length, 0, 0};
    const int64_t chunk = record.chunk;
    if (offset + length == record.entry.sizealloc) {
        spans.dataLength = record.RawSize() - offset;
    } else if (chunk > 0 && length > 0) {
        const int64_t first = offset / chunk;
        const int64_t last = (offset + length - 1) / chunk;
        spans.md5Start = record.At(record.entry.sizealloc + first * 16);
        spans.md5Length = (last - first + 1) * 16;
    }
    return spans;
}

// The archive at the root of a chain of views.
HSArchive RootArchive(HSArchive archive)
{
    for (int32_t depth = 0; depth < 64; ++depth) {
        System_Tesral::ArchiveLock lock(archive);
        if (!lock || !lock->m_isView || lock->m_parent == INVALID_ARCHIVE_HANDLE)
            return archive;
        archive = lock->m_parent;
    }
    return archive;
}

int32_t IsChainLocal(TsrLocalityRecord record, const char* name, QueryLock* lock)
{
    for (;;) {
        const int32_t local = IsRangeLocal(record.stream, record.At(0), record.RawSize());
        if (local != 1)
            return local;
        if (!record.entry.patch)
            return 1;
        if (NextDeltaBase(&record, name) != DeltaStep::Moved)
            return -1;
        lock->Move(record.archive);
    }
}

QueryLock::QueryLock(HSArchive archive) : m_ref(archive, false)
{
    Enter();
}

QueryLock::~QueryLock()
{
    Leave();
}

void QueryLock::Move(HSArchive archive)
{
    Leave();
    m_ref.Reset(archive);
    Enter();
}

void QueryLock::Leave()
{
    if (m_held && m_ref)
        Kestrave::Lock::MutexLeave(&m_ref->m_mutex);
    m_held = false;
}

void QueryLock::Enter()
{
    if (!m_held && m_ref)
        Kestrave::Lock::MutexEnter(&m_ref->m_mutex);
    m_held = bool(m_ref);
}

bool RequestMode::Read(File::StreamRecord* stream, int64_t offset, int64_t length) const
{
    if (!wait)
        return ReadAsync(stream, offset, length, callback, userData);
    // The completions that a wait depends on may need this archive's lock (a delta chain is
    // followed under it): it is left while the request waits.
    if (lock)
        lock->Leave();
    const bool answer = ReadSync(stream, offset, length, status, userData);
    if (lock)
        lock->Enter();
    return answer;
}

void RequestMode::Succeed() const
{
    if (wait || !callback)
        return;
    callback->m_success = true;
    callback->AddRef();
    callback->Release();
}

} // namespace Kestrave::Streaming
