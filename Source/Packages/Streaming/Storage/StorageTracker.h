// The storage tracker of the manifest store: the storage units of the streamed files in use (by
// manifest key), the chunk pool, and the "Streaming Storage Thread", which writes the units'
// queued chunks into their partial files, one unit after the other, at most 1 MiB of each per
// turn.
//
// The tracker mutex guards the unit map, the thread handle and each pass of the thread; the
// thread takes it before a unit's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "Kestrave/Lock.h"
#include "Packages/Streaming/Storage/StoragePool.h"
#include "Packages/Streaming/Storage/StorageUnit.h"
#include "System/File/FileTypes.h"
#include "System/File/StackedFile.h"
#include "System/Thread/Thread.h"

namespace Kestrave::Storage {

class StorageTracker
{
public:
    StorageTracker();
    // Shutdown, then the pool (which asserts that no chunk is still held).
    virtual ~StorageTracker();
    StorageTracker(const StorageTracker&) = delete;
    StorageTracker& operator=(const StorageTracker&) = delete;

    // A reference on the key's unit; empty when there is none.
    StorageUnitRef FindUnit(int32_t key);
    // A reference on the key's unit, made (no sources, empty queue) when missing.
    StorageUnitRef GetOrCreateUnit(int32_t key);
    // Takes the unit out of the map (its last reference went).
    void RemoveUnit(StorageUnit* unit);
    size_t UnitCount();
    // For every unit with a backing store: its logical size to *outLogical, its local size to
    // *outLocal (both added to).
    void GetTotals(int64_t* outLocal, int64_t* outLogical);

    // Signals the thread, starting it when it does not run yet. After Shutdown, or when the
    // thread cannot be started, the queued writes are written on the calling thread.
    void Wake();
    // Starts the thread when it does not run yet; false when it cannot be started. A tracker
    // that was shut down starts none and answers true.
    bool Start();
    // Writes every unit's queued chunks, stops and joins the thread (without the tracker mutex),
    // forgets the saved partial-chunk progress and asserts that no pool chunk is held. A tracker
    // that was shut down writes later queued chunks at once and starts no thread.
    void Shutdown();
    bool IsStopped();
    bool IsThreadRunning();

    StorageSystem& GetStorageSystem() { return m_storageSystem; }
    Lock::Mutex& GetMutex() { return m_mutex; }

private:
    // Under the mutex.
    bool StartThread();
    static uint32_t ThreadMain(void* parameter);
    void Run();
    // One turn of the thread: the next unit after the last one served that has queued writes
    // writes up to 1 MiB; false when no unit had any.
    bool ServeNextUnit();
    // Writes every unit's queue on the calling thread.
    void FlushAllQueues();

    bool m_stop = false;
    std::map<int32_t, StorageUnit*> m_units;
    int32_t m_lastServed = INT32_MIN;
    Lock::Event m_event;
    Lock::Mutex m_mutex;
    Thread::ThreadRecord* m_thread = nullptr;
    std::atomic<bool> m_running{false}; // the thread was started and not yet told to stop
    StorageSystem m_storageSystem;
};

// The manifest store's tracker.
StorageTracker* GetStorageTracker();
// The unit of a path, found through the manifest's path key; empty when there is none.
StorageUnitRef FindUnitForPath(const char* path);
// The same, the unit made when missing.
StorageUnitRef GetUnitForPath(const char* path);

// Gives the unit the partial file of the manifest entry of the key, opened at the entry's local
// path on the given layers (null: the local stack), split when asked; keeps a backing store that
// already matches the entry (path, size, version). Sets the unit's logical size to the entry's
// size and gives it a new cache and remote source. False, changing nothing, when the key has no
// available entry or the partial file cannot be opened.
bool OpenBackingStore(StorageUnit* unit, int32_t key, bool split, File::StackedFileRef* below,
                      File::PreallocParams* params);

} // namespace Kestrave::Storage
