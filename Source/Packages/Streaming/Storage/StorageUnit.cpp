// The storage unit: references, the operations forwarded to the backing store, and the queue of
// chunk writes that the storage thread drains.
#include "Packages/Streaming/Storage/StorageUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "Packages/Streaming/Storage/StorageTracker.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Storage {
namespace {

// Carries fetched chunks from pool memory into the partial file and serves reads of them on the
// way. QueueWrite takes its own hold on the chunks, appends an entry and wakes the tracker;
// ProcessPendingWrites then writes entries from the front, gives their chunks back and tells the
// requests. ReadFetched looks in the queue first and then in the partial file. The unit mutex
// guards the queue, the backing store and the sources. The tracker mutex comes before it in lock
// order, so calls that may reach the tracker are made after the unit mutex is let go.
constinit std::atomic<WrittenBytesHook> s_writtenBytesHook{nullptr};

// What a finished write still owes: its chunks to release and its request to tell.
struct FinishedWrite
{
    PendingWrite entry;
    bool failed;
};

} // namespace

void SetWrittenBytesHook(WrittenBytesHook hook)
{
    // Null turns the reporting off. A thread that loaded the old hook just before may still call
    // it after this returns.
    s_writtenBytesHook.store(hook);
}

StorageUnit::StorageUnit(StorageTracker* tracker, int32_t key)
    : m_tracker(tracker), m_key(key), m_chunkSize(Storage::GetChunkSize())
{}

StorageUnit::~StorageUnit()
{
    // Chunks fetched but not yet written still reach the partial file: they were read once.
    StorageSystem* pool = GetPool();
    for (const PendingWrite& entry : m_queue) {
        if (m_backingStore && pool)
            m_backingStore->WriteChunks(pool->Address(entry.handle), entry.offset, entry.amount);
        // A queued request is expected to hold a reference on the unit, so an entry that still has
        // one here means that reference was missing.
        if (entry.request || !entry.waiters.empty())
            KESTRAVE_ASSERT_FAILED("cmd.request == NULL",
                                   "Pending Write Request failed to acquire a reference to the "
                                   "associated StorageUnit");
        ReleaseChunks(entry.handle);
    }
    m_queue.clear();
}

void StorageUnit::AddRef()
{
    m_refCount.fetch_add(1);
}

void StorageUnit::Release()
{
    // A local copy, because the lock below is let go after the unit, and m_tracker with it, is
    // deleted.
    if (StorageTracker* tracker = m_tracker) {
        // Under the tracker mutex, so that no FindUnit takes a reference on a dying unit.
        Lock::AutoLock lock(tracker->GetMutex());
        if (m_refCount.fetch_sub(1) > 1)
            return;
        // Leaves the map before the delete, so no lookup finds a dead pointer. RemoveUnit locks
        // the tracker mutex again on this thread, so that mutex has to be recursive.
        tracker->RemoveUnit(this);
        delete this;
        return;
    }
    if (m_refCount.fetch_sub(1) == 1)
        delete this;
}

StorageSystem* StorageUnit::GetPool() const
{
    StorageSystem* pool = m_tracker ? &m_tracker->GetStorageSystem() : nullptr;
    // A pool rebuilt for another chunk size does not fit this unit's offsets and counts as none.
    // Rebuild refuses while chunks are in use, so queued entries keep their pool.
    return pool && pool->GetChunkSize() == m_chunkSize ? pool : nullptr;
}

void StorageUnit::ReleaseChunks(ChunkHandle handle)
{
    if (StorageSystem* pool = GetPool())
        pool->Release(handle);
}

bool StorageUnit::IsComplete()
{
    // Asks the backing store alone: chunks still waiting in the queue do not count as local.
    return IsRangeLocal(0, m_logicalSize);
}

bool StorageUnit::Read(void* buffer, int64_t offset, int32_t amount)
{
    // Held through the file access, so that SetBackingStore cannot delete the store during the
    // read.
    Lock::AutoLock lock(m_mutex);
    return m_backingStore && m_backingStore->Read(buffer, offset, amount);
}

bool StorageUnit::WriteChunks(const void* buffer, int64_t offset, int32_t amount)
{
    Lock::AutoLock lock(m_mutex);
    return m_backingStore && m_backingStore->WriteChunks(buffer, offset, amount);
}

bool StorageUnit::IsRangeLocal(int64_t offset, int64_t amount)
{
    Lock::AutoLock lock(m_mutex);
    return m_backingStore && m_backingStore->IsRangeLocal(offset, amount);
}

int64_t StorageUnit::GetLocalAmount(int64_t offset, int64_t amount)
{
    Lock::AutoLock lock(m_mutex);
    return m_backingStore ? m_backingStore->GetLocalAmount(offset, amount) : 0;
}

bool StorageUnit::MarkRemote(int64_t offset, int64_t amount)
{
    Lock::AutoLock lock(m_mutex);
    return m_backingStore && m_backingStore->MarkRemote(offset, amount);
}

bool StorageUnit::MatchesFile(const char* path, int64_t logicalSize, int32_t fileVersion)
{
    Lock::AutoLock lock(m_mutex);
    return m_backingStore && m_backingStore->MatchesFile(path, logicalSize, fileVersion);
}

bool StorageUnit::HasFileVersion(int32_t fileVersion)
{
    Lock::AutoLock lock(m_mutex);
    return m_backingStore && m_backingStore->HasFileVersion(fileVersion);
}

void StorageUnit::SetBackingStore(PartialFileBase* store, int64_t logicalSize)
{
    Lock::AutoLock lock(m_mutex);
    // The unit owns the store; a reset to the pointer it already holds would delete the store
    // being kept.
    if (store != m_backingStore.get())
        m_backingStore.reset(store);
    m_logicalSize = logicalSize;
}

void StorageUnit::SetCacheSource()
{
    Lock::AutoLock lock(m_mutex);
    m_cacheSource = std::make_unique<CacheSource>();
}

void StorageUnit::SetHttpSource(int32_t key, int64_t fileSize)
{
    Lock::AutoLock lock(m_mutex);
    // Shared, so that a ReadRemote still running on the old source keeps it alive after the
    // exchange.
    m_httpSource = std::make_shared<HttpSource>(key, fileSize);
}

std::shared_ptr<HttpSource> StorageUnit::GetHttpSource()
{
    Lock::AutoLock lock(m_mutex);
    return m_httpSource;
}

bool StorageUnit::ReadRemote(void* buffer, const Range& range)
{
    // The read itself runs without the unit mutex.
    const std::shared_ptr<HttpSource> source = GetHttpSource();
    if (!source || range.length <= 0 || range.length > INT32_MAX)
        return false;
    return source->Read(buffer, range.offset, int32_t(range.length));
}

// Needs the unit mutex, also for as long as the result is used. Without a match, *next, which the
// caller sets first, drops to the nearest queued start behind offset: from 400, entries at 300 and
// 200 bring it to 200 for offset 100.
PendingWrite* StorageUnit::QueuedAt(int64_t offset, int64_t* next)
{
    for (PendingWrite& entry : m_queue) {
        if (entry.offset <= offset && offset < entry.offset + entry.amount)
            return &entry;
        if (entry.offset > offset && entry.offset < *next)
            *next = entry.offset;
    }
    return nullptr;
}

int64_t StorageUnit::ReadFetched(void* buffer, int64_t offset, int64_t* length)
{
    Lock::AutoLock lock(m_mutex);
    const int64_t end = offset + *length;
    int64_t unqueuedEnd = end;
    if (StorageSystem* pool = GetPool()) {
        if (const PendingWrite* entry = QueuedAt(offset, &unqueuedEnd)) {
            // The copy stops at the entry's end, so the caller asks again for the rest: with an
            // entry of 64 bytes at 64, offset 70 and length 200 give 58 bytes, taken from byte 6
            // of the chunk.
            const int64_t count = std::min(entry->offset + entry->amount, end) - offset;
            memcpy(buffer, pool->Address(entry->handle) + (offset - entry->offset), size_t(count));
            return count;
        }
    }
    // The entry may have left the queue since the caller looked: then the chunk is on disk.
    const int64_t chunkEnd = std::min((offset / m_chunkSize + 1) * m_chunkSize, end);
    if (m_backingStore && m_backingStore->IsRangeLocal(offset, chunkEnd - offset) &&
        m_backingStore->Read(buffer, offset, int32_t(chunkEnd - offset)))
        return chunkEnd - offset;
    *length = unqueuedEnd - offset;
    return 0;
}

bool StorageUnit::QueueWrite(StorageRequest* request, ChunkHandle handle, int64_t offset,
                             int32_t amount)
{
    if (offset % m_chunkSize != 0) {
        KESTRAVE_ASSERT_FAILED("logicalPosition%GetChunkSize()==0", "");
        return false;
    }
    // A partial chunk is accepted at the end of the file alone: with chunks of 100 and a size of
    // 250, 50 bytes pass at 200 but not at 100.
    if (amount % m_chunkSize != 0 && offset + amount != m_logicalSize) {
        KESTRAVE_ASSERT_FAILED(
            "(amount % GetChunkSize()) == 0 || logicalPosition + amount == logicalFileSize", "");
        return false;
    }
    StorageSystem* pool = GetPool();
    if (!pool)
        return false;
    // The queue's own hold, given back after the write; the caller still releases its handle
    // itself. An amount of 0 ends here as a failure.
    const ChunkHandle held = pool->SubHandle(handle, 0, amount);
    if (held.all == 0)
        return false;
    if (WrittenBytesHook hook = s_writtenBytesHook.load())
        hook(uint64_t(amount));
    // Counted before the entry is visible in the queue, as the storage thread may finish it at
    // once.
    if (request)
        request->AddPendingWrite();
    {
        Lock::AutoLock lock(m_mutex);
        m_queue.push_back({request, held, offset, amount, {}});
    }
    m_tracker->Wake();
    return true;
}

// The caller must hold a reference on the unit: a request told below may drop another one while
// the loop still uses the unit.
bool StorageUnit::ProcessPendingWrites(int64_t budget)
{
    std::vector<FinishedWrite> finished;
    bool empty;
    {
        Lock::AutoLock lock(m_mutex);
        int64_t written = 0;
        // The budget is tested before each entry and may be overshot: with a budget of 0x100000
        // and entries of 0x80000, three are written.
        while (!m_queue.empty() && written <= budget) {
            // Removed and written under one lock, so ReadFetched does not meet a chunk that has
            // left the queue but is not yet in the file.
            PendingWrite entry = std::move(m_queue.front());
            m_queue.pop_front();
            StorageSystem* pool = GetPool();
            const bool ok = m_backingStore && pool &&
                            m_backingStore->WriteChunks(pool->Address(entry.handle), entry.offset,
                                                        entry.amount);
            written += entry.amount;
            finished.push_back({std::move(entry), !ok});
        }
        empty = m_queue.empty();
    }
    // The request's last reference may go here, and with it a unit reference: no unit mutex may
    // be held then (the tracker mutex comes first).
    for (const FinishedWrite& done : finished) {
        ReleaseChunks(done.entry.handle);
        if (done.entry.request)
            done.entry.request->PendingWriteDone(done.failed);
        for (StorageRequest* waiter : done.entry.waiters)
            waiter->PendingWriteDone(done.failed);
    }
    return empty;
}

bool StorageUnit::HasPendingWrites()
{
    Lock::AutoLock lock(m_mutex);
    return !m_queue.empty();
}

size_t StorageUnit::PendingWriteCount()
{
    Lock::AutoLock lock(m_mutex);
    return m_queue.size();
}

void StorageUnit::Flush()
{
    // Works in portions, so that other threads can take the unit mutex between them.
    while (!ProcessPendingWrites(0xA00000)) {
    }
    Lock::AutoLock lock(m_mutex);
    if (m_backingStore)
        m_backingStore->FlushLocality();
}

StorageUnitRef& StorageUnitRef::operator=(StorageUnitRef&& other) noexcept
{
    // Moving a reference onto itself would otherwise release the unit and leave the reference
    // empty.
    if (this != &other) {
        Release();
        m_unit = other.m_unit;
        other.m_unit = nullptr;
    }
    return *this;
}

void StorageUnitRef::Assign(StorageUnit* unit)
{
    if (unit == m_unit)
        return;
    // Taken before the old unit is released, since that release may drop the last other reference
    // on the new one.
    if (unit)
        unit->AddRef();
    StorageUnit* old = m_unit;
    m_unit = unit;
    if (old)
        old->Release();
}

StorageUnitRef StorageUnitRef::Adopt(StorageUnit* unit)
{
    StorageUnitRef ref;
    // Takes over a reference the caller already owns, hence no AddRef.
    ref.m_unit = unit;
    return ref;
}

void StorageUnitRef::Release()
{
    StorageUnit* old = m_unit;
    // Cleared before the release, so that a second call finds nothing to give back.
    m_unit = nullptr;
    if (old)
        old->Release();
}

} // namespace Kestrave::Storage
