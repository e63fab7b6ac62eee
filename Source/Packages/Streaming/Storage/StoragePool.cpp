// The chunk pool: free-run search, allocation, sub-handles and release of pool chunks.
#include "Packages/Streaming/Storage/StoragePool.h"

#include <algorithm>
#include <chrono>

#include "Packages/Streaming/PartialFiles/StorageTypes.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Storage {

// Hands out runs of chunks from one memory block and keeps a holder count per chunk. An allocation
// searches the counts for a free run, sets them to 1 and packs start and length into a handle;
// SubHandle adds a holder to part of a run, and Release takes one away and signals waiting threads
// as chunks become free. The mutex guards the counts, the statistics and the number of waiters;
// FindFreeRun, Take and AllocateUpToLocked expect it to be held.
StorageSystem::StorageSystem()
    : m_chunkSize(Storage::GetChunkSize()),
      m_block(new uint8_t[size_t(kCapacity) * size_t(m_chunkSize)])
{}

StorageSystem::~StorageSystem()
{
    for (int32_t i = 0; i < kCapacity; ++i)
        if (m_markers[i] != 0)
            KESTRAVE_ASSERT_FAILED("allocationMarkers[i]==0", "");
}

bool StorageSystem::Rebuild(int32_t chunkSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (chunkSize == m_chunkSize)
        return true;
    // Handles and addresses already given out refer to the old block and size, so neither may
    // change while a chunk is in use.
    if (m_statistics.currentChunks != 0 || chunkSize <= 0)
        return false;
    // If new throws, the old block and its chunk size are both still in place.
    m_block.reset(new uint8_t[size_t(kCapacity) * size_t(chunkSize)]);
    m_chunkSize = chunkSize;
    return true;
}

int32_t StorageSystem::GetChunkSize() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_chunkSize;
}

StorageSystem::Run StorageSystem::FindFreeRun(int32_t count, int32_t first) const
{
    int32_t start = first;
    while (start < kCapacity && m_markers[start] != 0)
        ++start;
    if (start >= kCapacity)
        return {start, 0};
    int32_t length = 0;
    while (start + length < kCapacity && length < count && m_markers[start + length] == 0)
        ++length;
    // A handle's length has 7 bits: a wholly free pool asked for 128 answers 127, since 128 would
    // be packed as 0.
    return {start, std::min(length, kCapacity - 1)};
}

ChunkHandle StorageSystem::Take(Run run)
{
    for (int32_t i = 0; i < run.length; ++i)
        m_markers[run.start + i] = 1;
    Statistics& s = m_statistics;
    s.highestEnd = std::max(s.highestEnd, run.start + run.length);
    s.longestRun = std::max(s.longestRun, run.length);
    s.totalChunks += run.length;
    s.currentChunks += run.length;
    s.peakChunks = std::max(s.peakChunks, s.currentChunks);
    return MakeHandle(uint32_t(run.start), uint32_t(run.length));
}

ChunkHandle StorageSystem::AllocateUpTo(int32_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return AllocateUpToLocked(count);
}

ChunkHandle StorageSystem::WaitForChunk(uint32_t timeoutMs, bool (*stop)())
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const ChunkHandle handle = AllocateUpToLocked(1);
        if (handle.all != 0)
            return handle;
        const Clock::time_point now = Clock::now();
        // stop runs with the pool mutex held, so it must not call into the pool.
        if (now >= deadline || (stop && stop()))
            return handle;
        ++m_waiters;
        // The mutex is free during the wait. Another thread may take the chunk first, so a wake-up
        // just leads to a new try.
        m_chunkFreed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(100)));
        --m_waiters;
    }
}

ChunkHandle StorageSystem::AllocateUpToLocked(int32_t count)
{
    Run best{0, 0};
    if (count > 0) {
        // Ends once the remaining chunks cannot beat the best run: with a best of 20, the search
        // is over at position 108.
        for (int32_t position = 0; position + best.length < kCapacity;) {
            Run run = FindFreeRun(count, position);
            if (run.length == 0)
                break;
            if (run.length > best.length)
                best = run;
            if (run.length >= count)
                break;
            // The run fell short of count, so the chunk behind it is held and is skipped: 2 free
            // chunks from 5 continue the search at 8.
            position = run.start + run.length + 1;
        }
    }
    return best.length ? Take(best) : MakeHandle(0, 0);
}

ChunkHandle StorageSystem::AllocateExact(int32_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (count <= 0 || count >= kCapacity)
        return MakeHandle(0, 0);
    for (int32_t position = 0; position + count <= kCapacity;) {
        Run run = FindFreeRun(count, position);
        if (run.length == 0)
            break;
        if (run.length >= count)
            return Take(run);
        position = run.start + run.length + 1;
    }
    return MakeHandle(0, 0);
}

ChunkHandle StorageSystem::SubHandle(ChunkHandle handle, int64_t byteOffset, int64_t amount)
{
    if (amount <= 0)
        return MakeHandle(0, 0);
    if (handle.all == 0) {
        KESTRAVE_ASSERT_FAILED("handle.all!=0", "");
        return MakeHandle(0, 0);
    }
    if (byteOffset % m_chunkSize != 0) {
        KESTRAVE_ASSERT_FAILED("offset%Kestrave::Storage::GetChunkSize()==0", "");
        return MakeHandle(0, 0);
    }
    const int64_t chunkOffset = byteOffset / m_chunkSize;
    // Rounded up, so a partly used last chunk is held too: with chunks of 65536 bytes, offset
    // 131072 and amount 70000 in a handle starting at 10 name chunks 12 and 13.
    const int64_t chunkCount = (amount + m_chunkSize - 1) / m_chunkSize;
    if (chunkOffset < 0 || chunkOffset + chunkCount > int64_t(handle.m.length)) {
        KESTRAVE_ASSERT_FAILED(
            "((uint32)(chunkOffset+chunkCount))<=handle.m.length && chunkOffset >=0", "");
        return MakeHandle(0, 0);
    }
    const ChunkHandle sub =
        MakeHandle(uint32_t(handle.m.start + chunkOffset), uint32_t(chunkCount));
    std::lock_guard<std::mutex> lock(m_mutex);
    // The whole run is checked before the next loop raises a count, so a refusal leaves the
    // markers unchanged.
    for (uint32_t i = 0; i < sub.m.length; ++i) {
        const uint8_t marker = m_markers[sub.m.start + i];
        if (marker < 1 || marker > 2) {
            KESTRAVE_ASSERT_FAILED("allocationMarkers[subHandle.m.start+i]>=1 && "
                                   "allocationMarkers[subHandle.m.start+i]<=2",
                                   "");
            return MakeHandle(0, 0);
        }
    }
    for (uint32_t i = 0; i < sub.m.length; ++i)
        ++m_markers[sub.m.start + i];
    return sub;
}

void StorageSystem::Release(ChunkHandle handle)
{
    if (handle.m.length == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (uint32_t i = 0; i < handle.m.length; ++i) {
        // Start and length can together reach past the pool, as 100 and 50 do, so the index is
        // tested before the marker is read.
        if (handle.m.start + i >= uint32_t(kCapacity) || m_markers[handle.m.start + i] == 0) {
            KESTRAVE_ASSERT_FAILED("allocationMarkers[handle.m.start+i]!=0", "");
            return;
        }
    }
    for (uint32_t i = 0; i < handle.m.length; ++i) {
        // A chunk with a second holder stays in currentChunks until that holder lets go as well.
        if (--m_markers[handle.m.start + i] == 0) {
            --m_statistics.currentChunks;
            if (m_waiters > 0)
                m_chunkFreed.notify_one();
        }
    }
}

uint8_t* StorageSystem::Address(ChunkHandle handle) const
{
    // Handle 0 gives the address of chunk 0, not null: the caller has to test the handle.
    return m_block.get() + size_t(handle.m.start) * size_t(m_chunkSize);
}

int32_t StorageSystem::GetCurrentChunks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statistics.currentChunks;
}

StorageSystem::Statistics StorageSystem::GetStatistics() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statistics;
}

int32_t StorageSystem::GetMarker(int32_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index >= 0 && index < kCapacity ? m_markers[index] : 0;
}

} // namespace Kestrave::Storage
