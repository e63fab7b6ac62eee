// The aligned block cache: small reads and writes of a handle are served from four 1 MiB units on
// 64 KiB-aligned memory (least recently used unit reused first), large aligned transfers go
// straight to the layers below in one request. Dirty units are written back before anything
// below could be read past them, at Flush and at Close.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Packages/Tesral/IO/Layers/CheckingLayers.h"
#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"

namespace System_Tesral {

namespace {

// Number of slots in the unit table. Slot 0 is the most recently used unit and slot kUnits - 1 is
// the one GetUnit reuses next.
constexpr int32_t kUnits = 4;
constexpr int32_t kRangeError = 10;
constexpr int32_t kRangeErrorCategory = 1;

// One cached stretch of the file. The data pointer moves together with the offset and dirty flag
// when the table is reordered, so a unit keeps its memory whichever slot it is in.
struct CacheUnit
{
    int64_t offset; // -1: empty
    uint8_t dirty;
    uint8_t* data;
};

// The per-handle state, made in Open, kept in the handle's cacheData and deleted in Close.
struct IOAlignUnit
{
    int64_t m_base = 0;
    // The file size as the caller sees it, including bytes that so far exist only in dirty units.
    // Read is bounded by it and WriteBack cuts the last unit at it.
    int64_t m_size = 0;
    // End of the bytes the layers below are known to hold. GetUnit reads nothing from below past
    // this point and fills with zeros instead, so it rises only after a successful write below and
    // falls when the file is cut.
    int64_t m_highWater = 0;
    uint32_t m_unitSize = 0x100000;
    // Lets runs of whole units bypass the cache; Write tests it as well as Read.
    uint8_t m_wholeReads = 1;
    uint8_t m_directTail = 1;
    uint32_t m_alignment = 0x10000;
    uint8_t m_noFlushBeforeDirect = 1;
    CacheUnit m_units[kUnits] = {}; // most recently used first
    void* m_memory = nullptr;
};

// Null when the handle has no cache, in which case the request functions pass the request down or
// skip the write-back.
IOAlignUnit* CacheOf(const StackParms* parms)
{
    return static_cast<IOAlignUnit*>(parms->handle->cacheData);
}

void EmptyUnits(IOAlignUnit* cache)
{
    for (int32_t i = 0; i < kUnits; ++i) {
        cache->m_units[i].offset = -1;
        cache->m_units[i].dirty = 0;
        // Slot i gets the memory at i * m_unitSize, so slot 2 starts at 0x200000. Without memory
        // the pointers are null, which is why callers set m_memory before calling this.
        cache->m_units[i].data =
            cache->m_memory != nullptr
                ? static_cast<uint8_t*>(cache->m_memory) + size_t(i) * cache->m_unitSize
                : nullptr;
    }
}

void ReleaseMemory(IOAlignUnit* cache)
{
    free(cache->m_memory);
    cache->m_memory = nullptr;
    EmptyUnits(cache);
}

// The unit memory, made on first use with every unit empty; false when it cannot be had.
bool EnsureMemory(IOAlignUnit* cache)
{
    if (cache->m_memory != nullptr)
        return true;
    // With the default sizes this is 4 * 0x100000 bytes, 4 MiB in one allocation shared by the
    // units. The cast keeps the product in size_t.
    const size_t bytes = size_t(kUnits) * cache->m_unitSize;
    void* memory = nullptr;
    if (posix_memalign(&memory, cache->m_alignment, bytes) != 0)
        return false;
    memset(memory, 0, bytes);
    cache->m_memory = memory;
    EmptyUnits(cache);
    return true;
}

// Moves the unit at `index` to `to` (0: the front, kUnits - 1: the end), shifting the others.
void MoveUnit(IOAlignUnit* cache, int32_t index, int32_t to)
{
    const CacheUnit unit = cache->m_units[index];
    // The ranges overlap, so the copy direction matters. Moving index 2 to 0 shifts slots 0 and 1
    // up to 1 and 2, last one first; moving towards the end shifts the later slots down, first one
    // first. With index equal to `to` nothing shifts.
    if (to < index)
        std::copy_backward(cache->m_units + to, cache->m_units + index, cache->m_units + index + 1);
    else
        std::copy(cache->m_units + index + 1, cache->m_units + to + 1, cache->m_units + index);
    cache->m_units[to] = unit;
}

// Writes one unit below if it is dirty; an empty or clean unit succeeds at once. A failed write
// leaves the unit dirty, so a later Flush or Close tries it again.
bool WriteBack(const IOStackLayer* layer, StackParms* parms, CacheUnit* unit)
{
    IOAlignUnit* cache = CacheOf(parms);
    if (!unit->dirty || unit->offset < 0)
        return true;
    // The last unit is usually only partly inside the file. With m_size 0x180000 and a unit at
    // 0x100000, just 0x80000 bytes are written, so the zero padding behind them does not lengthen
    // the file.
    const int64_t bytes = std::min<int64_t>(cache->m_unitSize, cache->m_size - unit->offset);
    if (bytes > 0) {
        if (!TransferBelow(layer, parms->handle, kOpWrite, unit->data, unit->offset,
                           uint32_t(bytes)))
            return false;
        cache->m_highWater = std::max(cache->m_highWater, unit->offset + bytes);
    }
    unit->dirty = 0;
    return true;
}

// Writes back the dirty units that overlap [offset, end).
bool WriteBackRange(const IOStackLayer* layer, StackParms* parms, int64_t offset, int64_t end)
{
    IOAlignUnit* cache = CacheOf(parms);
    for (CacheUnit& unit : cache->m_units) {
        if (unit.offset >= 0 && unit.offset < end && unit.offset + cache->m_unitSize > offset &&
            !WriteBack(layer, parms, &unit))
            return false;
    }
    return true;
}

// The unit at the unit-aligned offset, loaded when needed, at the front of the table.
CacheUnit* GetUnit(const IOStackLayer* layer, StackParms* parms, int64_t offset, bool forWrite)
{
    IOAlignUnit* cache = CacheOf(parms);
    if (!EnsureMemory(cache))
        return nullptr;
    for (int32_t i = 0; i < kUnits; ++i) {
        if (cache->m_units[i].offset == offset) {
            MoveUnit(cache, i, 0);
            // The flag is or-ed in, because a read that hits a dirty unit must not mark it clean.
            cache->m_units[0].dirty |= forWrite ? 1 : 0;
            return &cache->m_units[0];
        }
    }
    CacheUnit* victim = &cache->m_units[kUnits - 1];
    if (!WriteBack(layer, parms, victim))
        return nullptr;
    // Marked empty before its memory is overwritten: if the read below fails, no slot claims to
    // hold an offset whose bytes were never loaded.
    victim->offset = -1;
    uint32_t filled = 0;
    if (offset < cache->m_highWater) {
        filled = uint32_t(std::min<int64_t>(cache->m_unitSize, cache->m_highWater - offset));
        int64_t at = offset;
        if (!RequestBelow(layer, parms->handle, kOpRead, victim->data, &at, &filled))
            return nullptr;
    }
    // Clears whatever the previous use left behind the loaded bytes, so a short read or a unit
    // past m_highWater shows zeros and not another part of the file.
    memset(victim->data + filled, 0, cache->m_unitSize - filled);
    victim->offset = offset;
    victim->dirty = forWrite ? 1 : 0;
    MoveUnit(cache, kUnits - 1, 0);
    // MoveUnit has shifted the table, so `victim` now points at a different unit; the loaded one
    // is in slot 0. The returned pointer is good only until the next reordering.
    return &cache->m_units[0];
}

// Rounds down to a unit boundary counted from m_base. With base 0, offset 0x180000 gives 0x100000.
// The offset must not be below m_base, which Read and Write check first.
int64_t UnitStart(const IOAlignUnit* cache, int64_t offset)
{
    return offset - (offset - cache->m_base) % cache->m_unitSize;
}

// Copies between the caller's bytes and the unit holding [offset, offset + amount), which lies
// inside one unit.
bool CopyWithUnit(const IOStackLayer* layer, StackParms* parms, int64_t offset, uint8_t* bytes,
                  uint32_t amount, bool forWrite)
{
    IOAlignUnit* cache = CacheOf(parms);
    const int64_t start = UnitStart(cache, offset);
    CacheUnit* unit = GetUnit(layer, parms, start, forWrite);
    if (unit == nullptr)
        return false;
    if (forWrite)
        memcpy(unit->data + (offset - start), bytes, amount);
    else
        memcpy(bytes, unit->data + (offset - start), amount);
    return true;
}

// The layers below are opened first because the size is asked of them. If they cannot tell it, the
// file is taken as empty. The unit memory is left to the first request that needs a unit.
bool Open(const IOStackLayer* layer, StackParms* parms)
{
    if (!PassDown(layer, parms))
        return false;
    int64_t size = 0;
    if (!RequestBelow(layer, parms->handle, kOpGetSize, nullptr, &size, nullptr))
        size = 0;
    auto* cache = new IOAlignUnit();
    cache->m_size = size;
    cache->m_highWater = size;
    EmptyUnits(cache);
    parms->handle->cacheData = cache;
    return true;
}

// Splits the request into a head up to the next unit boundary, a direct part and a cached rest.
// Reading 0x300000 bytes at 0x180000 takes a head of 0x80000 from the cache, 0x200000 directly,
// and the last 0x80000 from the cache. If the file ends at 0x480000, everything after the head is
// one direct read.
bool Read(const IOStackLayer* layer, StackParms* parms)
{
    IOAlignUnit* cache = CacheOf(parms);
    if (cache == nullptr)
        return PassDown(layer, parms);
    const int64_t offset = parms->offset;
    // An offset equal to the size is allowed and yields zero bytes with success; only one past it
    // is a range error.
    if (offset < cache->m_base || offset > cache->m_size) {
        Kestrave::Debug::SetLastError(kRangeError);
        Kestrave::Debug::PushError(kRangeError, "IOAlignUnit::Read - Range Error",
                                   kRangeErrorCategory);
        return false;
    }
    if (parms->amount == 0 || offset == cache->m_size) {
        parms->amount = 0;
        return true;
    }
    const uint32_t amount = uint32_t(std::min<int64_t>(parms->amount, cache->m_size - offset));
    auto* out = static_cast<uint8_t*>(parms->buffer);
    int64_t position = offset;
    uint32_t done = 0;
    const int64_t unitEnd = UnitStart(cache, position) + cache->m_unitSize;
    if (position != UnitStart(cache, position)) {
        const uint32_t head = uint32_t(std::min<int64_t>(amount, unitEnd - position));
        if (!CopyWithUnit(layer, parms, position, out, head, false))
            return false;
        position += head;
        done += head;
    }
    uint32_t left = amount - done;
    if (left != 0 && cache->m_directTail && position + left == cache->m_size) {
        // The rest ends at the end of the file: one request below, after the units it covers
        // have been written back so that the layers below hold their bytes.
        if (!WriteBackRange(layer, parms, position, position + left))
            return false;
        uint32_t got = left;
        int64_t at = position;
        if (!RequestBelow(layer, parms->handle, kOpRead, out + done, &at, &got))
            return false;
        parms->amount = done + got;
        return true;
    }
    const uint32_t whole = left - left % cache->m_unitSize;
    if (whole != 0 && cache->m_wholeReads) {
        if (!WriteBackRange(layer, parms, position, position + whole))
            return false;
        uint32_t got = whole;
        int64_t at = position;
        if (!RequestBelow(layer, parms->handle, kOpRead, out + done, &at, &got))
            return false;
        // A short direct read ends the request successfully with the count reached, since
        // continuing would leave a gap in the caller's buffer.
        if (got != whole) {
            parms->amount = done + got;
            return true;
        }
        position += whole;
        done += whole;
        left -= whole;
    }
    while (left != 0) {
        const uint32_t piece = std::min(left, cache->m_unitSize);
        if (!CopyWithUnit(layer, parms, position, out + done, piece, false))
            return false;
        position += piece;
        done += piece;
        left -= piece;
    }
    parms->amount = done;
    return true;
}

// Splits the request as Read does, but has no upper bound on the offset: writing past the end
// grows the file. Partial units are only changed in memory and reach the layers below at a
// write-back.
bool Write(const IOStackLayer* layer, StackParms* parms)
{
    IOAlignUnit* cache = CacheOf(parms);
    if (cache == nullptr)
        return PassDown(layer, parms);
    const int64_t offset = parms->offset;
    // Written as a subtraction so that the check itself cannot overflow; after it, offset + amount
    // fits in int64_t.
    if (offset < cache->m_base || offset > INT64_MAX - int64_t(parms->amount))
        return false;
    auto* in = static_cast<uint8_t*>(parms->buffer);
    const uint32_t amount = parms->amount;
    int64_t position = offset;
    uint32_t done = 0;
    if (amount != 0 && position != UnitStart(cache, position)) {
        const int64_t unitEnd = UnitStart(cache, position) + cache->m_unitSize;
        const uint32_t head = uint32_t(std::min<int64_t>(amount, unitEnd - position));
        if (!CopyWithUnit(layer, parms, position, in, head, true))
            return false;
        position += head;
        done += head;
    }
    uint32_t left = amount - done;
    const uint32_t whole = left - left % cache->m_unitSize;
    if (whole != 0 && cache->m_wholeReads) {
        // The cached units under the direct write would hold stale bytes: drop them.
        for (int32_t i = kUnits - 1; i >= 0; --i) {
            // Position is on a unit boundary here, so a unit lies either wholly inside the direct
            // range or wholly outside. Going from the last slot down keeps the walk correct:
            // moving slot i to the end shifts only slots already visited.
            CacheUnit& unit = cache->m_units[i];
            if (unit.offset >= position && unit.offset < position + whole) {
                unit.offset = -1;
                unit.dirty = 0;
                MoveUnit(cache, i, kUnits - 1);
            }
        }
        if (!TransferBelow(layer, parms->handle, kOpWrite, in + done, position, whole))
            return false;
        position += whole;
        done += whole;
        left -= whole;
        cache->m_highWater = std::max(cache->m_highWater, position);
    }
    while (left != 0) {
        const uint32_t piece = std::min(left, cache->m_unitSize);
        if (!CopyWithUnit(layer, parms, position, in + done, piece, true))
            return false;
        position += piece;
        done += piece;
        left -= piece;
    }
    cache->m_size = std::max(cache->m_size, offset + int64_t(amount));
    return true;
}

// Sorts pointers, not the table, so the writes go out in ascending file order while the order of
// use stays as it was. Empty units sort first and are skipped by WriteBack. A failure does not
// stop the loop, so the remaining units still get written.
bool WriteBackAll(const IOStackLayer* layer, StackParms* parms)
{
    IOAlignUnit* cache = CacheOf(parms);
    CacheUnit* order[kUnits];
    for (int32_t i = 0; i < kUnits; ++i)
        order[i] = &cache->m_units[i];
    std::sort(order, order + kUnits,
              [](const CacheUnit* a, const CacheUnit* b) { return a->offset < b->offset; });
    bool result = true;
    for (CacheUnit* unit : order)
        result = WriteBack(layer, parms, unit) && result;
    return result;
}

// The units go down before the flush is passed on, so that the flush covers them. The layers below
// are flushed even if a unit failed, and the result reports either failure.
bool Flush(const IOStackLayer* layer, StackParms* parms)
{
    const bool written = CacheOf(parms) == nullptr || WriteBackAll(layer, parms);
    const bool flushed = PassDown(layer, parms);
    return written && flushed;
}

// Answered from m_size, because the layers below do not know about bytes still waiting in dirty
// units.
bool GetSize(const IOStackLayer* layer, StackParms* parms)
{
    IOAlignUnit* cache = CacheOf(parms);
    if (cache == nullptr)
        return PassDown(layer, parms);
    parms->offset = cache->m_size;
    return true;
}

bool SetSize(const IOStackLayer* layer, StackParms* parms)
{
    IOAlignUnit* cache = CacheOf(parms);
    if (cache == nullptr)
        return PassDown(layer, parms);
    const int64_t size = parms->offset;
    if (size < 0)
        return false;
    if (cache->m_memory != nullptr && size < cache->m_size) {
        for (CacheUnit& unit : cache->m_units) {
            if (unit.offset < 0)
                continue;
            if (unit.offset >= size) {
                unit.offset = -1;
                unit.dirty = 0;
            } else if (unit.offset + cache->m_unitSize > size) {
                // Zeros the cut part of the unit that straddles the new end, so the old bytes do
                // not reappear if the file grows again. Cutting to 0x180000 clears the second
                // 0x80000 bytes of the unit at 0x100000.
                memset(unit.data + (size - unit.offset), 0,
                       size_t(unit.offset + cache->m_unitSize - size));
            }
        }
    }
    cache->m_size = size;
    // Growing leaves the mark where it is, so units loaded from the added range are zero-filled
    // without a read.
    cache->m_highWater = std::min(cache->m_highWater, size);
    return PassDown(layer, parms);
}

bool PurgeCache(const IOStackLayer* layer, StackParms* parms)
{
    if (IOAlignUnit* cache = CacheOf(parms))
        ReleaseMemory(cache);
    return PassDown(layer, parms);
}

bool Close(const IOStackLayer* layer, StackParms* parms)
{
    IOAlignUnit* cache = CacheOf(parms);
    if (cache == nullptr)
        return PassDown(layer, parms);
    // Must come before the delete, as WriteBackAll finds the units through the handle's cacheData.
    const bool written = WriteBackAll(layer, parms);
    free(cache->m_memory);
    delete cache;
    parms->handle->cacheData = nullptr;
    // The layers below are closed even when the write-back failed: the handle is gone after a
    // Close, and what they hold open (a file descriptor) would never be released otherwise.
    const bool closed = PassDown(layer, parms);
    return written && closed;
}

} // namespace

// The functions are matched to requests by position and share one signature, so two swapped
// entries would still compile and send requests to the wrong function.
const IOStackLayer s_cacheLayer = {
    STACK_CACHE,
    nullptr,
    {Open, Close, Read, Write, Flush, GetSize, SetSize, nullptr, nullptr, PurgeCache, nullptr}};

} // namespace System_Tesral
