// The storage unit of a streamed file in use: its backing store (the partial file), its cache and
// remote sources, and the queue of fetched chunks waiting to be written into the backing store by
// the storage thread; with the chunk sources that are no partial file, the side of a streaming
// read request that the storage sees, and the synchronous read of the streaming file layer
// (FetchData).
//
// A unit is counted by hand (StorageUnitRef); the last release takes it out of its tracker's map
// and destroys it. The unit mutex guards the queue and the backing store; no remote read runs
// under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Kestrave/Lock.h"
#include "Packages/Streaming/PartialFiles/PartialFileBase.h"
#include "Packages/Streaming/PartialFiles/StorageSource.h"
#include "Packages/Streaming/PartialFiles/StorageTypes.h"
#include "Packages/Streaming/Storage/StoragePool.h"

namespace Kestrave::Storage {

class StorageTracker;

// The side of a streaming read request (Kestrave::Streaming::Request derives from it) that the
// storage system sees: the wanted range, and the count of its queued chunk writes.
class StorageRequest
{
public:
    virtual ~StorageRequest() = default;
    virtual int64_t GetRequestOffset() const = 0;
    virtual int64_t GetRequestAmount() const = 0;
    // One reference and one pending write, taken when a write of the request's chunks is queued.
    virtual void AddPendingWrite() = 0;
    // A queued write of its chunks finished (failed when the backing store refused it); drops what
    // AddPendingWrite took. Called without the unit's mutex held.
    virtual void PendingWriteDone(bool failed) = 0;
};

// Receives the amount of every queued chunk write (the streaming statistics); null for none.
using WrittenBytesHook = void (*)(uint64_t bytes);
void SetWrittenBytesHook(WrittenBytesHook hook);

// Kind 4: holds nothing, answers no range.
class CacheSource : public StorageSource
{
public:
    CacheSource() : StorageSource(kSourceCache) {}
    bool Read(void*, int64_t, int32_t) override { return false; }
    bool FindRemote(Range&) override { return false; }
    bool GetRemotePrefix(Range&) override { return false; }
    void AlignToChunks(Range&) override {}
};

// Kind 0: the file's bytes on its servers, through the transport, for the manifest key.
class HttpSource : public StorageSource
{
public:
    HttpSource(int32_t key, int64_t fileSize)
        : StorageSource(kSourceRemote), m_key(key), m_fileSize(fileSize)
    {}
    // [offset, offset + amount) of the file into the buffer; on failure the servers that may be
    // deactivated and serve the file's URL are.
    bool Read(void* buffer, int64_t offset, int32_t amount) override;
    bool FindRemote(Range&) override { return false; }
    bool GetRemotePrefix(Range&) override { return false; }
    void AlignToChunks(Range&) override {}

    int32_t GetKey() const { return m_key; }
    int64_t GetFileSize() const { return m_fileSize; }

private:
    int32_t m_key;
    int64_t m_fileSize;
};

struct PendingWrite
{
    StorageRequest* request; // holds one pending write of it, or null
    ChunkHandle handle;      // the entry's own holders of the chunks
    int64_t offset;
    int32_t amount;
    // Later requests whose range the entry's chunks serve: each holds one pending write too.
    std::vector<StorageRequest*> waiters;
};

class StorageUnit
{
public:
    // One reference (the caller's); the chunk size is the global one.
    StorageUnit(StorageTracker* tracker, int32_t key);
    // Writes every queued entry into the backing store, releases its chunks, and deletes the
    // store and the sources.
    ~StorageUnit();
    StorageUnit(const StorageUnit&) = delete;
    StorageUnit& operator=(const StorageUnit&) = delete;

    void AddRef();
    // The last release removes the unit from its tracker and destroys it.
    void Release();
    int32_t GetRefCount() const { return m_refCount.load(); }

    int32_t GetKey() const { return m_key; }
    int64_t GetLogicalSize() const { return m_logicalSize; }
    void SetLogicalSize(int64_t size) { m_logicalSize = size; }
    int32_t GetChunkSize() const { return m_chunkSize; }
    StorageTracker* GetTracker() const { return m_tracker; }
    PartialFileBase* GetBackingStore() const { return m_backingStore.get(); }
    std::shared_ptr<HttpSource> GetHttpSource();
    // The tracker's chunk pool; null without a tracker and when the pool's chunks are not of the
    // unit's chunk size.
    StorageSystem* GetPool() const;
    CacheSource* GetCacheSource() const { return m_cacheSource.get(); }

    // Forwarded to the backing store under the unit mutex; false, 0 or nothing without one.
    bool IsComplete();
    bool Read(void* buffer, int64_t offset, int32_t amount);
    bool WriteChunks(const void* buffer, int64_t offset, int32_t amount);
    bool IsRangeLocal(int64_t offset, int64_t amount);
    int64_t GetLocalAmount(int64_t offset, int64_t amount);
    bool MarkRemote(int64_t offset, int64_t amount);
    bool MatchesFile(const char* path, int64_t logicalSize, int32_t fileVersion);
    bool HasFileVersion(int32_t fileVersion);

    // Replaces (and deletes) the backing store; the unit owns the new one.
    void SetBackingStore(PartialFileBase* store, int64_t logicalSize);
    void SetCacheSource();
    void SetHttpSource(int32_t key, int64_t fileSize);
    // The range through the remote source; false without one.
    bool ReadRemote(void* buffer, const Range& range);
    // For a position inside an absent run of [offset, offset + *length): when a queued write holds
    // the chunk at offset (or the storage thread has just written it), copies its bytes from
    // offset on, at most *length, into the buffer and answers their count, so that a chunk is
    // fetched once. Otherwise answers 0 and cuts *length at the next queued write, the part that
    // is to be fetched.
    int64_t ReadFetched(void* buffer, int64_t offset, int64_t* length);

    // Queues a write of amount bytes of the handle's chunks at offset (a chunk multiple; amount
    // too unless the write ends at the logical size) and wakes the storage thread. False, with
    // nothing queued, when an assertion fails.
    bool QueueWrite(StorageRequest* request, ChunkHandle handle, int64_t offset, int32_t amount);
    // Writes queued entries until the queue is empty or more than budget bytes were written;
    // true when the queue is now empty.
    bool ProcessPendingWrites(int64_t budget);
    bool HasPendingWrites();
    size_t PendingWriteCount();
    // Writes every queued entry, then the backing store's locality.
    void Flush();

    // One fetch pass of the request's range into the pool: 0 nothing more to fetch for it, 1 more
    // passes needed, 2 failed (no backing store, no remote source, no pool chunk, remote failure,
    // or a range past the logical size). Chunks of the range that wait in the write queue are not
    // fetched again: the request waits for their writes as for its own.
    int32_t ReadRequest(StorageRequest* request);

    Lock::Mutex& GetMutex() { return m_mutex; }
    // Serialises the opens of the unit's file, which may wait out another process's lock; reads
    // and queued writes go on meanwhile.
    Lock::Mutex& GetOpenMutex() { return m_openMutex; }

private:
    void ReleaseChunks(ChunkHandle handle);
    // Under the unit mutex: the queued write whose chunks hold the byte at offset, or null; when
    // there is none, *next is lowered to the first queued write that begins after offset and
    // before *next.
    PendingWrite* QueuedAt(int64_t offset, int64_t* next);
    // Under the unit mutex: the first run of [offset, offset + amount) that is neither in the
    // backing store nor queued for writing; the request waits for each queued write it skips.
    Range QueuedAwareRun(StorageRequest* request, int64_t offset, int64_t amount);

    StorageTracker* m_tracker;
    friend class StorageTracker; // detaches its units when it dies before them
    int32_t m_key;
    int64_t m_logicalSize = 0;
    int32_t m_chunkSize;
    std::atomic<int32_t> m_refCount{1};
    std::unique_ptr<PartialFileBase> m_backingStore;
    std::unique_ptr<CacheSource> m_cacheSource;
    std::shared_ptr<HttpSource> m_httpSource; // a read in progress keeps a replaced source
    std::deque<PendingWrite> m_queue;
    Lock::Mutex m_mutex;
    Lock::Mutex m_openMutex;
};

// One reference on a unit (or none).
class StorageUnitRef
{
public:
    StorageUnitRef() = default;
    // Takes one more reference on the unit.
    explicit StorageUnitRef(StorageUnit* unit) { Assign(unit); }
    StorageUnitRef(const StorageUnitRef& other) { Assign(other.m_unit); }
    StorageUnitRef(StorageUnitRef&& other) noexcept : m_unit(other.m_unit)
    {
        other.m_unit = nullptr;
    }
    StorageUnitRef& operator=(const StorageUnitRef& other)
    {
        Assign(other.m_unit);
        return *this;
    }
    StorageUnitRef& operator=(StorageUnitRef&& other) noexcept;
    ~StorageUnitRef() { Release(); }

    // A reference on the new unit, then the old one released.
    void Assign(StorageUnit* unit);
    // Takes over a reference the caller already holds.
    static StorageUnitRef Adopt(StorageUnit* unit);
    void Release();
    StorageUnit* Get() const { return m_unit; }
    StorageUnit* operator->() const { return m_unit; }
    explicit operator bool() const { return m_unit != nullptr; }

private:
    StorageUnit* m_unit = nullptr;
};

// Reads [offset, offset + *amount) of the unit's file into the buffer: local parts from the
// backing store, absent ones through the remote source (queued for writing, or written at once
// when the pool is full; a part shorter than a chunk waits for a pool chunk while others hold
// them all, up to the HTTP time-out). *amount is cut at the logical size. Fails for a null buffer,
// an offset at or past the logical size and a failed part (code 104, category 4, on the error
// stack).
bool FetchData(StorageUnit* unit, int64_t offset, int32_t* amount, void* buffer);

} // namespace Kestrave::Storage
