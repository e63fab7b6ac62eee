// The chunk pool of the streaming storage: one block of 128 chunks of the global chunk size, from
// which fetched chunks are held until the storage thread has written them into their partial
// files. A chunk is marked with the number of its holders (0 free, at most 2); a ChunkHandle names
// a run of chunks.
//
// Every call is guarded by the pool's mutex. A fetch that finds no free chunk may wait for one
// (WaitForChunk): each chunk given back wakes one waiter. The assertions of SubHandle and Release
// change nothing when their handler returns: the call answers 0 or leaves every marker as it was.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Kestrave::Storage {

// A run of pool chunks: start index in bits 0-6, chunk count in bits 7-13. 0 names no chunks.
union ChunkHandle
{
    struct
    {
        uint32_t start : 7;
        uint32_t length : 7;
        uint32_t unused : 18;
    } m;
    uint32_t all;
};

inline ChunkHandle MakeHandle(uint32_t start, uint32_t length)
{
    ChunkHandle handle;
    handle.all = (start & 0x7F) | (length & 0x7F) << 7;
    return handle;
}

class StorageSystem
{
public:
    static constexpr int32_t kCapacity = 128;

    // The block of kCapacity chunks of the global chunk size at construction.
    StorageSystem();
    // Asserts "allocationMarkers[i]==0" for every chunk still held.
    ~StorageSystem();
    StorageSystem(const StorageSystem&) = delete;
    StorageSystem& operator=(const StorageSystem&) = delete;

    // Makes the block anew for chunks of the size when it differs and no chunk is held (the
    // global chunk size changed before streaming started); false when chunks are held.
    bool Rebuild(int32_t chunkSize);

    // The longest free run of at most count chunks (a run of count ends the search); 0 when no
    // chunk is free.
    ChunkHandle AllocateUpTo(int32_t count);
    // The first run of count free chunks; 0 when there is none.
    ChunkHandle AllocateExact(int32_t count);
    // One free chunk; while none is free, waits for one to be given back, at most timeoutMs in
    // all and no longer once stop (may be null) answers true, which is asked at least every
    // 100 ms. 0 when no chunk came. The caller must hold no chunk that it waits to give back.
    ChunkHandle WaitForChunk(uint32_t timeoutMs, bool (*stop)());
    // One more holder on the ceil(amount / chunk size) chunks from byteOffset of the handle; 0 for
    // an amount of 0 and when an assertion fails.
    ChunkHandle SubHandle(ChunkHandle handle, int64_t byteOffset, int64_t amount);
    // One holder less on each chunk of the handle; a chunk reaching 0 is free again.
    void Release(ChunkHandle handle);
    // The memory of the handle's first chunk.
    uint8_t* Address(ChunkHandle handle) const;

    int32_t GetChunkSize() const;
    int32_t GetCapacity() const { return kCapacity; }
    struct Statistics
    {
        int32_t highestEnd = 0;  // the highest end index ever allocated
        int32_t longestRun = 0;  // the longest run ever allocated
        int64_t totalChunks = 0; // chunks ever allocated
        int32_t currentChunks = 0;
        int32_t peakChunks = 0;
    };
    // Chunks in use.
    int32_t GetCurrentChunks() const;
    Statistics GetStatistics() const;
    // The holders of one chunk (0, 1 or 2).
    int32_t GetMarker(int32_t index) const;

private:
    struct Run
    {
        int32_t start;
        int32_t length;
    };
    // The first free run from index first, at most count long (and at most capacity - 1);
    // length 0 when no chunk from first on is free.
    Run FindFreeRun(int32_t count, int32_t first) const;
    ChunkHandle Take(Run run);
    ChunkHandle AllocateUpToLocked(int32_t count);

    mutable std::mutex m_mutex;
    std::condition_variable m_chunkFreed;
    int32_t m_waiters = 0;
    int32_t m_chunkSize;
    std::unique_ptr<uint8_t[]> m_block;
    uint8_t m_markers[kCapacity] = {};
    Statistics m_statistics;
};

} // namespace Kestrave::Storage
