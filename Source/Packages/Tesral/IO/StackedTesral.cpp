// The IO stack manager, the stacked handle's allocation, reference count and holder, and the
// request fronts.
#include "Packages/Tesral/IO/StackedTesral.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "Kestrave/Lock.h"
#include "Packages/Tesral/ArchiveTable.h"
#include "Packages/Tesral/IO/IOHandler.h"
#include "Packages/Tesral/IO/TsrErrorHandler.h"
#include "System/Debug/Assert.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Using/Using.h"

namespace System_Tesral {

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);

// The mask works because an alignment is a power of two. With 16, a value of 17 becomes 32 and 16
// stays 16.
size_t AlignUp(size_t value)
{
    return (value + kAlign - 1) & ~(kAlign - 1);
}

// One shared layer stack for each flag value. GetIOStack hands out the address of top, so an entry
// must stay in place for as long as a handle may use it; linked entries are freed only at
// shutdown.
struct StackEntry
{
    uint32_t key;
    IOStackLayer top;
    // Readers walk the list without the mutex: an entry is published by the release store of
    // the link to it.
    std::atomic<StackEntry*> next;
};

// The mutex is taken only to append. Lookups follow the atomic links, which works because linked
// entries are not removed or reordered while the manager lives.
struct IOStackManager
{
    std::atomic<StackEntry*> head;
    Kestrave::Lock::Mutex mutex;
};

// Null before the first use and again after shutdown. The once flag does not let CreateManager run
// a second time, so GetIOStack returns null from then on.
IOStackManager* s_manager = nullptr;
std::once_flag s_managerOnce;
std::optional<Kestrave::Using> s_managerUsing;

void CreateManager()
{
    s_managerUsing.emplace("System_Tesral::IOStackManager", ShutdownIOStackManager);
    void* block =
        Kestrave::Memory::Allocate(sizeof(IOStackManager), 0, __FILE__, __LINE__, "IOStackManager");
    auto* manager = new (block) IOStackManager();
    manager->head.store(nullptr);
    // The manager and its entries come from Kestrave::Memory and are returned to it in
    // ShutdownIOStackManager, hence the dependency.
    Kestrave::Using::AddDependency("System_Tesral::IOStackManager", "Kestrave::Memory");
    s_manager = manager;
}

const IOStackLayer* FindStack(IOStackManager* manager, uint32_t flags);

// Besides the match, it reports the last entry visited, which is the tail when nothing matched.
// That lets AddStack link behind it and FindStack resume from it. If the walk starts at null, last
// is left unchanged.
StackEntry* Search(StackEntry* from, uint32_t flags, StackEntry** last)
{
    for (StackEntry* entry = from; entry != nullptr;
         entry = entry->next.load(std::memory_order_acquire)) {
        *last = entry;
        if (entry->key == flags)
            return entry;
    }
    return nullptr;
}

// The stack is built before the mutex is taken, so the lock covers only the search and the link.
// Two threads may therefore build the same stack at once, and the second to get the lock discards
// its own.
void AddStack(IOStackManager* manager, uint32_t flags)
{
    auto* entry =
        new (Kestrave::Memory::Allocate(sizeof(StackEntry), 0, __FILE__, __LINE__, "IOStack"))
            StackEntry();
    entry->key = flags;
    entry->top = s_terminalLayer;
    BuildStack(&entry->top, flags);
    Kestrave::Lock::AutoLock lock(manager->mutex);
    StackEntry* last = nullptr;
    // Searching again under the lock catches an entry added since the caller's lookup, and also
    // finds the tail to link to.
    if (Search(manager->head.load(std::memory_order_acquire), flags, &last) != nullptr) {
        FreeStackLayers(&entry->top);
        Kestrave::Memory::Free(entry, 0, __FILE__, __LINE__, nullptr);
        return;
    }
    if (last == nullptr)
        manager->head.store(entry, std::memory_order_release);
    else
        last->next.store(entry, std::memory_order_release);
}

// Looks without the lock first and adds a stack only on a miss. It does not matter which thread's
// entry won: the second search returns the one that is in the list.
const IOStackLayer* FindStack(IOStackManager* manager, uint32_t flags)
{
    StackEntry* last = nullptr;
    if (StackEntry* found = Search(manager->head.load(std::memory_order_acquire), flags, &last))
        return &found->top;
    AddStack(manager, flags);
    // New entries go to the end, so the second search can start from the last one already seen.
    // Only a list that was empty has to be read from its head again.
    StackEntry* from = last != nullptr ? last : manager->head.load(std::memory_order_acquire);
    if (StackEntry* found = Search(from, flags, &last))
        return &found->top;
    KESTRAVE_ASSERT_FAILED("Failed to Initialize an IOStack for File IO", "");
    return nullptr;
}

} // namespace

const IOStackLayer* GetIOStack(uint32_t flags)
{
    std::call_once(s_managerOnce, CreateManager);
    if (s_manager == nullptr)
        return nullptr;
    return FindStack(s_manager, flags);
}

const IOStackLayer* GetDirectStack()
{
    return GetIOStack(STACK_DIRECT);
}

// Takes no lock and frees the layers that handles point to, so it must run when no handle and no
// lookup uses a stack any more.
void ShutdownIOStackManager()
{
    IOStackManager* manager = s_manager;
    if (manager == nullptr)
        return;
    StackEntry* entry = manager->head.load();
    while (entry != nullptr) {
        // The link is read before the entry that holds it is freed.
        StackEntry* next = entry->next.load();
        FreeStackLayers(&entry->top);
        Kestrave::Memory::Free(entry, 0, __FILE__, __LINE__, nullptr);
        entry = next;
    }
    s_manager = nullptr;
    // The manager was made with placement new in a block from Kestrave::Memory, so it is destroyed
    // by hand before the block is returned.
    manager->~IOStackManager();
    Kestrave::Memory::Free(manager, 0, __FILE__, __LINE__, nullptr);
}

// Works out the size of each variable part of a handle's allocation. The name counts its
// terminator, and a null name still takes one byte. A member without compression, or a missing
// block, gets no sector table room.
HandleLayout ComputeHandleLayout(const char* name, const System_SFile::BlockEntry* block,
                                 uint32_t sectorSize, uint32_t openFlags)
{
    HandleLayout layout = {};
    layout.nameBytes = (name != nullptr ? strlen(name) : 0) + 1;
    const uint32_t flags = block != nullptr ? block->flags : 0;
    if (flags & kBlockCompressionMask) {
        if (flags & TSR_FILE_SINGLESECTOR) {
            layout.sectorTableBytes = 3 * sizeof(uint32_t);
        } else {
            // For 10000 bytes in 4096-byte sectors this gives 3 sectors and 5 words, 20 bytes:
            // three starts, the end, and the end of the checksum block.
            const uint64_t sectors = CountSectors(block->size, sectorSize);
            const uint64_t stored = uint64_t(block->sizealloc > 0 ? block->sizealloc : 0);
            // A table that cannot fit in the stored bytes gets no room; the first read refuses it.
            const bool fits = (sectors + 1) * 4 <= stored;
            // With kOpenNoSectorRoom, a table for more than one sector is left out.
            // SectorReadHandler sees that the room is too small and allocates the table on the
            // heap at the first read.
            if (fits && !(sectors > 1 && (openFlags & kOpenNoSectorRoom)))
                layout.sectorTableBytes = size_t((sectors + 2) * sizeof(uint32_t));
        }
    }
    layout.ioHandlerBytes = IOHandlerSize(flags, openFlags);
    // The repair-on-demand handler depends on the archive, not on the flags; it has no fields.
    static_assert(sizeof(Kestrave::Tesral::TsrRepairOnDemandErrorHandler) ==
                  sizeof(Kestrave::Tesral::TsrErrorHandler));
    layout.errorHandlerBytes = (openFlags & kOpenCollectBadSectors)
                                   ? sizeof(Kestrave::Tesral::TsrStandaloneRepairErrorHandler)
                                   : sizeof(Kestrave::Tesral::TsrErrorHandler);
    return layout;
}

namespace {

// The allocation starts with the layout, then the record and its parts, each aligned.
struct HandlePrefix
{
    HandleLayout layout;
};

// Rounded up so that the record behind the prefix is aligned for any standard type.
constexpr size_t kPrefixBytes = (sizeof(HandlePrefix) + kAlign - 1) & ~(kAlign - 1);

// Steps back from the record to the start of the allocation. This holds only for handles made by
// AllocateStackedHandle; a StackedHandle created in another way has no layout in front of it.
HandlePrefix* PrefixOf(const StackedHandle* handle)
{
    return reinterpret_cast<HandlePrefix*>(
        reinterpret_cast<uint8_t*>(const_cast<StackedHandle*>(handle)) - kPrefixBytes);
}

} // namespace

// Positions are recomputed from the stored layout, so the order and rounding here must match the
// total in AllocateStackedHandle. A part of size zero yields the address of the next part, not
// null, which is why users of the sector table compare GetSectorTableRoom first.
void* GetTsrHandleRecordPreallocPart(StackedHandle* handle, int32_t part)
{
    const HandleLayout& layout = PrefixOf(handle)->layout;
    uint8_t* base = reinterpret_cast<uint8_t*>(handle);
    const size_t name = AlignUp(sizeof(StackedHandle));
    const size_t table = AlignUp(name + layout.nameBytes);
    const size_t io = AlignUp(table + layout.sectorTableBytes);
    const size_t error = AlignUp(io + layout.ioHandlerBytes);
    switch (part) {
    case kPartRecord:
        return base;
    case kPartName:
        return base + name;
    case kPartSectorTable:
        return base + table;
    case kPartIOHandler:
        return base + io;
    case kPartErrorHandler:
        return base + error;
    default:
        KESTRAVE_ASSERT_FAILED("!\"Wrong PreallocPos for GetTsrHandleRecordPreallocPart\"", "");
        return nullptr;
    }
}

size_t GetSectorTableRoom(const StackedHandle* handle)
{
    return PrefixOf(handle)->layout.sectorTableBytes;
}

StackedHandle* AllocateStackedHandle(const char* name, System_SFile::Archive* archive,
                                     const System_SFile::BlockEntry* block, uint32_t openFlags)
{
    const uint32_t sectorSize = archive != nullptr ? archive->m_sectorSize : 4096;
    const HandleLayout layout = ComputeHandleLayout(name, block, sectorSize, openFlags);
    // The nesting follows the parts from the inside out: record, name, sector table, IO handler,
    // error handler. Each sum is rounded so that the next part starts aligned.
    const size_t total =
        kPrefixBytes +
        AlignUp(AlignUp(AlignUp(AlignUp(AlignUp(sizeof(StackedHandle)) + layout.nameBytes) +
                                layout.sectorTableBytes) +
                        layout.ioHandlerBytes) +
                layout.errorHandlerBytes);
    // The allocator takes a 32-bit size, and a larger total would be cut off in the cast below.
    KESTRAVE_ASSERT(total <= UINT32_MAX);
    auto* block0 = static_cast<uint8_t*>(Kestrave::Memory::Allocate(
        uint32_t(total), Kestrave::Memory::kZeroFill, __FILE__, __LINE__, "StackedHandle"));
    new (block0) HandlePrefix{layout};
    auto* handle = new (block0 + kPrefixBytes) StackedHandle();
    handle->blockIndex = kNoBlockIndex;
    handle->repairable = 1;
    handle->archivePtr = archive;
    return handle;
}

// Only destroys and frees; it sends no close request. Release does that first, while
// OpenStackedHandle comes here directly for a handle that failed to open.
void FreeStackedHandle(StackedHandle* handle)
{
    if (handle == nullptr)
        return;
    handle->~StackedHandle();
    // The block begins at the prefix, so that address is freed and not the handle's own.
    Kestrave::Memory::Free(PrefixOf(handle), 0, __FILE__, __LINE__, nullptr);
}

void StackedHandle::AddRef(StackedHandle* handle)
{
    if (handle != nullptr)
        handle->refCount.fetch_add(1);
}

void StackedHandle::Release(StackedHandle* handle)
{
    // fetch_sub returns the count before the subtraction, so 1 identifies the caller that dropped
    // the last reference.
    if (handle == nullptr || handle->refCount.fetch_sub(1) != 1)
        return;
    StackParms parms = {};
    parms.op = kOpClose;
    parms.handle = handle;
    // Close is sent while the record and its parts still exist, as the layers work on them. Its
    // result does not matter: the handle is freed either way.
    SendHandleRequest(handle, &parms);
    FreeStackedHandle(handle);
}

// The new reference is taken before the old one is dropped. When a holder is assigned the handle
// it already has, with a count of 1, the count goes to 2 and back to 1 instead of reaching 0 and
// freeing it.
void StackedHandleRef::Assign(StackedHandle* handle)
{
    StackedHandle::AddRef(handle);
    StackedHandle* old = m_handle;
    m_handle = handle;
    StackedHandle::Release(old);
}

void StackedHandleRef::Release()
{
    StackedHandle* old = m_handle;
    // Cleared first, so the holder no longer shows the handle while its close request runs.
    m_handle = nullptr;
    StackedHandle::Release(old);
}

// A null handle or a handle without a stack fails here, so callers need no test of their own. The
// handle in the request is overwritten with the one it is sent to.
bool SendHandleRequest(StackedHandle* handle, StackParms* parms)
{
    if (handle == nullptr || handle->stack == nullptr)
        return false;
    parms->handle = handle;
    return SendRequest(handle->stack, parms);
}

bool OpenStackedHandle(StackedHandleRef* out, uint32_t stackFlags, System_SFile::Archive* archive,
                       const OpenRequest& request)
{
    // The holder gives up its old handle before anything else, so it is empty after a failed open.
    out->Release();
    StackedHandle* handle =
        AllocateStackedHandle(request.name, archive, request.block, request.flags);
    // The stack may be null after shutdown; the open request below then fails and the handle is
    // freed.
    handle->stack = GetIOStack(stackFlags);
    StackParms parms = {};
    parms.op = kOpOpen;
    parms.name = request.name;
    parms.path = request.path;
    parms.flags = request.flags;
    parms.block = request.block;
    parms.blockIndex = request.blockIndex;
    parms.buffer = request.buffer;
    parms.amount = request.amount;
    parms.localOnly = request.localOnly ? 1 : 0;
    if (!SendHandleRequest(handle, &parms)) {
        FreeStackedHandle(handle);
        return false;
    }
    // The holder takes its reference only now, so the failure path above could free the handle
    // without counting.
    out->Assign(handle);
    return true;
}

namespace {

StackedHandle* HandleOf(const StackedHandleRef* holder)
{
    return holder != nullptr ? holder->Get() : nullptr;
}

// Offset and amount go both ways and are copied back even when the request fails, so a caller can
// see the values the layers left. A null pointer sends 0 and drops the answer.
bool SendOn(const StackedHandleRef* holder, int64_t op, void* buffer, int64_t* offset,
            uint32_t* amount)
{
    StackParms parms = {};
    parms.op = op;
    parms.buffer = buffer;
    parms.offset = offset != nullptr ? *offset : 0;
    parms.amount = amount != nullptr ? *amount : 0;
    const bool result = SendHandleRequest(HandleOf(holder), &parms);
    if (offset != nullptr)
        *offset = parms.offset;
    if (amount != nullptr)
        *amount = parms.amount;
    return result;
}

} // namespace

// The offset is passed as a local copy, so a change made by the layers does not reach the caller;
// the amount does.
bool StackedRead(const StackedHandleRef* holder, void* buffer, int64_t offset, uint32_t* amount)
{
    return SendOn(holder, kOpRead, buffer, &offset, amount);
}

bool StackedWrite(const StackedHandleRef* holder, const void* buffer, int64_t offset,
                  uint32_t* amount)
{
    // Requests have one buffer field for reading and writing, which is why const is cast away
    // here.
    return SendOn(holder, kOpWrite, const_cast<void*>(buffer), &offset, amount);
}

bool StackedGetSize(const StackedHandleRef* holder, int64_t* size)
{
    // The size comes back in the offset field of the request. The caller's variable is written
    // only on success.
    int64_t value = 0;
    if (!SendOn(holder, kOpGetSize, nullptr, &value, nullptr))
        return false;
    *size = value;
    return true;
}

bool StackedSetSize(const StackedHandleRef* holder, int64_t size)
{
    // Having no handle counts as success here and in StackedFlush, whereas reads, writes and size
    // queries fail without one.
    if (HandleOf(holder) == nullptr)
        return true;
    return SendOn(holder, kOpSetSize, nullptr, &size, nullptr);
}

bool StackedFlush(const StackedHandleRef* holder)
{
    if (HandleOf(holder) == nullptr)
        return true;
    return SendOn(holder, kOpFlush, nullptr, nullptr, nullptr);
}

bool OpenMemoryFile(StackedHandleRef* out, void* bufferRecord)
{
    OpenRequest request;
    request.buffer = bufferRecord;
    return OpenStackedHandle(out, STACK_MEMORY, nullptr, request);
}

// Both fields are cleared before any reference is dropped, so a second call finds nothing left to
// release.
void ReleaseArchiveRefs(StackedHandle* handle)
{
    System_SFile::Archive* owner = handle->archivePtr;
    const HSArchive parent = handle->parentArchive;
    handle->archivePtr = nullptr;
    handle->parentArchive = INVALID_ARCHIVE_HANDLE;
    // The parent's reference is dropped separately only if it is a different archive from the
    // owner. This comparison reads the owner, so the owner's own reference has to go last.
    if (parent != INVALID_ARCHIVE_HANDLE && (owner == nullptr || parent != owner->m_handle)) {
        if (System_SFile::Archive* archive = GetArchivePtr(parent, false))
            RemoveInternalArchiveRef(archive);
    }
    if (owner != nullptr)
        RemoveInternalArchiveRef(owner);
}

void SetHandlePosition(StackedHandle* handle, int64_t position)
{
    if (handle != nullptr)
        handle->position = position;
}

// Writes "archive # member" when the handle has an archive with a valid handle, and the bare
// member name otherwise. A null name becomes an empty one, and a null handle gives a fixed text.
void DescribeHandle(const StackedHandle* handle, char* out, int32_t size)
{
    if (handle == nullptr) {
        Kestrave::String::Copy(out, "<invalid handle>", size_t(size));
        return;
    }
    const char* name = handle->name != nullptr ? handle->name : "";
    const System_SFile::Archive* archive = handle->archivePtr;
    if (archive != nullptr && archive->m_handle != INVALID_ARCHIVE_HANDLE)
        Kestrave::String::Format(out, size, "%s # %s", archive->m_name, name);
    else
        Kestrave::String::Copy(out, name, size_t(size));
}

} // namespace System_Tesral

// Both pointers must be valid, as they are read before the holder is tested. They are written only
// on success, unlike in SendOn, so a failed call leaves the caller's range as it was.
bool SFileGetPhysicalAddressSpan(const System_Tesral::StackedHandleRef* holder, int64_t* offset,
                                 uint32_t* length, uint32_t streamingFlag)
{
    System_Tesral::StackParms parms = {};
    parms.op = System_Tesral::kOpGetPhysicalAddressSpan;
    parms.offset = *offset;
    parms.amount = *length;
    parms.flags = streamingFlag;
    if (!System_Tesral::SendHandleRequest(holder != nullptr ? holder->Get() : nullptr, &parms))
        return false;
    *offset = parms.offset;
    *length = parms.amount;
    return true;
}
