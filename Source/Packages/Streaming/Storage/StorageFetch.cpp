// The fetches of the storage units: the run calculation over the unit's sources, one pass of a
// queued read request (ReadRequest), and the synchronous read of the streaming file layer
// (FetchData).
#include <algorithm>
#include <cstring>

#include "Packages/Streaming/Storage/StorageTracker.h"
#include "Packages/Streaming/Storage/StorageUnit.h"
#include "Packages/Streaming/Transport/TransportSettings.h"
#include "System/Debug/Assert.h"
#include "System/Debug/ErrorStack.h"
#include "System/String/String.h"

namespace Kestrave::Storage {
namespace {

constexpr int32_t kFetchErrorCode = 104;
constexpr int32_t kFetchErrorCategory = 4;
// The transport counts in int32 and holds a part's stored bytes once more: no remote part is
// longer than this.
constexpr int64_t kMaxRemotePart = 8 * 1024 * 1024;

enum class Part
{
    local = 1,
    aligned = 2,
    unaligned = 3,
};

// The most chunks of one remote part (at least one).
int64_t MaxRemoteChunks(int32_t chunkSize)
{
    return std::max<int64_t>(1, kMaxRemotePart / chunkSize);
}

// The first absent run in [offset, offset + amount), widened to chunk bounds; length 0 when the
// whole range is local. The caller holds the unit mutex and the unit has a backing store.
Range CalculateRun(StorageUnit* unit, int64_t offset, int64_t amount)
{
    Range range{offset, amount, 0, false};
    StorageSource* sources[2] = {unit->GetBackingStore(), unit->GetCacheSource()};
    const int count = sources[1] ? 2 : 1;
    for (int i = 0; i < count; ++i)
        sources[i]->FindRemote(range);
    for (int i = 0; i < count; ++i)
        sources[i]->GetRemotePrefix(range);
    unit->GetBackingStore()->AlignToChunks(range);
    range.reachesEnd = range.offset + range.length >= offset + amount;
    return range;
}

Range LockedRun(StorageUnit* unit, int64_t offset, int64_t amount)
{
    Lock::AutoLock lock(unit->GetMutex());
    return CalculateRun(unit, offset, amount);
}

void PushFetchError(const char* what, int64_t offset, int64_t amount)
{
    char text[256];
    String::Format(text, "%s - %s: offset %lld amount %lld", "FetchData", what,
                   static_cast<long long>(offset), static_cast<long long>(amount));
    Debug::PushError(kFetchErrorCode, text, kFetchErrorCategory);
}

// Queues a copy of the chunks the allocation holds and drops the allocation's own hold.
void QueueAndDrop(StorageUnit* unit, StorageSystem* pool, ChunkHandle handle, int64_t offset,
                  int32_t amount)
{
    unit->QueueWrite(nullptr, handle, offset, amount);
    pool->Release(handle);
}

bool FetchAligned(StorageUnit* unit, StorageSystem* pool, uint8_t* out, int64_t position,
                  int64_t length)
{
    if (!unit->ReadRemote(out, Range{position, length, 0, false}))
        return false;
    const int32_t chunkSize = unit->GetChunkSize();
    const ChunkHandle handle =
        pool ? pool->AllocateExact(int32_t((length + chunkSize - 1) / chunkSize)) : ChunkHandle{};
    if (!pool || handle.all == 0) {
        // The pool is full: the part goes to disk at once.
        unit->WriteChunks(out, position, int32_t(length));
        return true;
    }
    memcpy(pool->Address(handle), out, size_t(length));
    QueueAndDrop(unit, pool, handle, position, int32_t(length));
    return true;
}

bool FetchUnaligned(StorageUnit* unit, StorageSystem* pool, uint8_t* out, int64_t position,
                    int64_t length)
{
    Range chunk{position, length, 0, false};
    {
        Lock::AutoLock lock(unit->GetMutex());
        unit->GetBackingStore()->AlignToChunks(chunk);
    }
    if (chunk.length > unit->GetChunkSize()) {
        KESTRAVE_ASSERT_FAILED("info.length<=chunksize", "");
        return false;
    }
    // Other readers hold every chunk only while their own fetches run or their chunks wait to be
    // written: the read waits for one given back, as long as its request may take, and not once
    // transfers have stopped. It holds none itself meanwhile (each part's chunk has gone to the
    // write queue), so readers that wait cannot wait for each other.
    const int32_t timeoutMs = std::max<int32_t>(0, Streaming::Transport::Settings().m_HttpTimeout);
    const ChunkHandle handle =
        pool ? pool->WaitForChunk(uint32_t(timeoutMs), &Streaming::Transport::TransfersDisabled)
             : ChunkHandle{};
    if (handle.all == 0)
        return false;
    if (!unit->ReadRemote(pool->Address(handle), chunk)) {
        pool->Release(handle);
        return false;
    }
    memcpy(out, pool->Address(handle) + (position - chunk.offset), size_t(length));
    QueueAndDrop(unit, pool, handle, chunk.offset, int32_t(chunk.length));
    return true;
}

} // namespace

Range StorageUnit::QueuedAwareRun(StorageRequest* request, int64_t offset, int64_t amount)
{
    const int64_t end = offset + amount;
    Range run = CalculateRun(this, offset, amount);
    while (run.length > 0) {
        int64_t nextQueued = run.offset + run.length;
        PendingWrite* holder = QueuedAt(run.offset, &nextQueued);
        if (!holder) {
            // The run ends where a queued write begins.
            if (nextQueued < run.offset + run.length) {
                run.length = nextQueued - run.offset;
                run.chunkCount = int32_t((run.length + m_chunkSize - 1) / m_chunkSize);
                run.reachesEnd = false;
            }
            return run;
        }
        if (holder->request != request && std::find(holder->waiters.begin(), holder->waiters.end(),
                                                    request) == holder->waiters.end()) {
            request->AddPendingWrite();
            holder->waiters.push_back(request);
        }
        const int64_t from = holder->offset + holder->amount;
        if (from >= end)
            return Range{end, 0, 0, true};
        run = CalculateRun(this, from, end - from);
    }
    return run;
}

int32_t StorageUnit::ReadRequest(StorageRequest* request)
{
    const int64_t offset = request->GetRequestOffset();
    const int64_t amount = request->GetRequestAmount();
    Range run;
    {
        Lock::AutoLock lock(m_mutex);
        if (offset < 0 || amount < 0 || offset + amount > m_logicalSize || !m_backingStore)
            return 2;
        if (!m_backingStore->CanStoreChunks() && !m_backingStore->IsRangeLocal(offset, amount)) {
            PushFetchError("the partial file is read-only and lacks the data", offset, amount);
            return 2;
        }
        run = QueuedAwareRun(request, offset, amount);
    }
    // Nothing of the range is absent (any more): the request needs no further pass.
    if (run.length == 0)
        return 0;
    StorageSystem* pool = GetPool();
    if (!GetHttpSource() || !pool)
        return 2;
    const int32_t wanted = int32_t(std::min<int64_t>(run.chunkCount, MaxRemoteChunks(m_chunkSize)));
    const ChunkHandle handle = pool->AllocateUpTo(wanted);
    if (handle.all == 0)
        return 2;
    if (int32_t(handle.m.length) < run.chunkCount) {
        run.length =
            std::min<int64_t>(int64_t(handle.m.length) * m_chunkSize, m_logicalSize - run.offset);
        run.chunkCount = int32_t(handle.m.length);
        run.reachesEnd = false;
    }
    if (!ReadRemote(pool->Address(handle), run)) {
        pool->Release(handle);
        return 2;
    }
    QueueWrite(request, handle, run.offset, int32_t(run.length));
    pool->Release(handle);
    return run.reachesEnd ? 0 : 1;
}

bool FetchData(StorageUnit* unit, int64_t offset, int32_t* amount, void* buffer)
{
    if (!unit || !buffer || !amount || *amount < 0 || offset < 0 ||
        offset >= unit->GetLogicalSize())
        return false;
    *amount = int32_t(std::min<int64_t>(*amount, unit->GetLogicalSize() - offset));
    const int64_t end = offset + *amount;
    if (!unit->GetBackingStore()) {
        for (int64_t at = offset; at < end; at += kMaxRemotePart) {
            const int64_t length = std::min(kMaxRemotePart, end - at);
            if (!unit->ReadRemote(static_cast<uint8_t*>(buffer) + (at - offset),
                                  Range{at, length, 0, false}))
                return false;
        }
        return true;
    }
    if (*amount == 0)
        return true;

    StorageSystem* pool = unit->GetPool();
    const int32_t chunkSize = unit->GetChunkSize();
    uint8_t* const out = static_cast<uint8_t*>(buffer);
    Range run{};
    bool haveRun = false;
    int64_t position = offset;
    while (position < end) {
        const int64_t remaining = end - position;
        if (!haveRun || position >= run.offset + run.length) {
            run = LockedRun(unit, position, remaining);
            haveRun = true;
        }
        Part state;
        int64_t length;
        if (run.length == 0) {
            state = Part::local;
            length = remaining;
        } else if (position < run.offset) {
            state = Part::local;
            length = std::min(run.offset - position, remaining);
        } else {
            // A chunk that an earlier read fetched may still wait in the write queue: it is
            // copied from there, not fetched again.
            length = std::min(run.offset + run.length, end) - position;
            const int64_t served = unit->ReadFetched(out + (position - offset), position, &length);
            if (served > 0) {
                position += served;
                continue;
            }
            const int64_t partEnd = position + length;
            if (position % chunkSize != 0 || length < chunkSize) {
                state = Part::unaligned;
                const int64_t chunkEnd = (position / chunkSize + 1) * chunkSize;
                length = std::min(chunkEnd, partEnd) - position;
            } else {
                state = Part::aligned;
                length = std::min(length / chunkSize, MaxRemoteChunks(chunkSize)) * chunkSize;
            }
        }
        if (length <= 0 || length > remaining) {
            KESTRAVE_ASSERT_FAILED("chunk.length<=remaining && chunk.length>0", "");
            return false;
        }
        uint8_t* const at = out + (position - offset);
        if (state != Part::local && !unit->GetBackingStore()->CanStoreChunks()) {
            PushFetchError("the partial file is read-only and lacks the data", position, length);
            return false;
        }
        switch (state) {
        case Part::local:
            if (!unit->Read(at, position, int32_t(length))) {
                PushFetchError("fail to fetch local data", position, length);
                return false;
            }
            break;
        case Part::aligned:
            if (!FetchAligned(unit, pool, at, position, length)) {
                PushFetchError("fail to fetch remote aligned data", position, length);
                return false;
            }
            break;
        case Part::unaligned:
            if (!FetchUnaligned(unit, pool, at, position, length)) {
                PushFetchError("fail to fetch remote unaligned data", position, length);
                return false;
            }
            break;
        }
        position += length;
    }
    return true;
}

} // namespace Kestrave::Storage
