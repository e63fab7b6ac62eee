// Members as the streaming side sees them: their place in the storage stream, the step along a
// delta chain, the spans a range covers, the query lock and the requests of one range.
#include "Packages/Streaming/Archives/ArchiveMembers.h"

#include "Packages/Streaming/Archives/ArchiveStreaming.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Tesral/ArchiveObject/Reservation.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/IO/Layers/DeltaLayers.h"
#include "Packages/Tesral/IO/StackedTesral.h"
#include "Packages/Tesral/Members/FileLookup.h"

namespace Kestrave::Streaming {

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
    if (SFileOpenFileEx(record->archive, name, record->entry.md5, System_Tesral::kOpenRawDelta,
                        &file, nullptr, -1) == 0)
        return DeltaStep::Failed;
    // The patch's base MD5 names the next version down (equal MD5s are refused there).
    uint8_t base[16];
    uint8_t target[16];
    const bool read = System_Tesral::GetDeltaMD5s(file, base, target);
    SFileCloseFile(file);
    if (!read)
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
