// Threading: making and freeing thread records, the process-wide registry of live records and
// the walk over it.
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "System/Debug/LeakTracking.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "System/Thread/ThreadInternal.h"

namespace System_Thread {
namespace {

// Made on the first registration and freed when it becomes empty; guarded by the registry mutex.
std::set<ThreadRecord*>* g_Registry = nullptr;

void Register(ThreadRecord* record)
{
    // ForEachThread iterates the set under this same mutex, so an insert can't invalidate its
    // iterators.
    Kestrave::Lock::AutoLock lock(RegistryMutex());
    if (!g_Registry)
        g_Registry = new std::set<ThreadRecord*>();
    g_Registry->insert(record);
}

void Unregister(ThreadRecord* record)
{
    Kestrave::Lock::AutoLock lock(RegistryMutex());
    if (!g_Registry)
        return;
    g_Registry->erase(record);
    // Freeing the empty set leaves no allocation behind once the last record is gone; a later
    // Register makes a new one.
    if (g_Registry->empty()) {
        delete g_Registry;
        g_Registry = nullptr;
    }
}

// Takes a reference unless the record is already on its way out (count 0).
bool TryAddReference(ThreadRecord* record)
{
    int32_t count = record->refCount.load();
    // A failed exchange reloads `count`, so the loop retries with the fresh value and ends once
    // that value is 0. A plain increment could revive a record whose last reference is already
    // gone.
    while (count > 0)
        if (record->refCount.compare_exchange_weak(count, count + 1))
            return true;
    return false;
}

} // namespace

void DescribeRecord(const ThreadRecord* record, char* buffer, uint32_t size)
{
    // Pointers are cut to their low 32 bits: 0x7F1234567890 prints as 34567890.
    Kestrave::String::Format(buffer, static_cast<int32_t>(size),
                             "pthread_t=%08X, threadFunc=%08X, threadParam=%08X, name=\"%s\"",
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record->threadId)),
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record->function)),
                             static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record->parameter)),
                             record->name);
}

ThreadRecord* MakeRecord(Kestrave::Thread::ThreadFunction function, void* parameter,
                         const char* name)
{
    size_t nameLength = Kestrave::String::Length(name);
    // The name lives in the same block, behind the record: a 6-character name adds 7 bytes with
    // its terminator.
    void* block =
        Kestrave::Memory::Allocate(static_cast<uint32_t>(sizeof(ThreadRecord) + nameLength + 1),
                                   Kestrave::Memory::kZeroFill, __FILE__, __LINE__, "ThreadRecord");
    if (!block)
        return nullptr;
    ThreadRecord* record = new (block) ThreadRecord();
    record->parameter = parameter;
    record->function = function;
    record->state.store(Kestrave::Thread::STATE_SUSPENDED);
    // One reference is the runner's, which RunTask or KillPooledTask releases for a pooled task;
    // the other belongs to the holder of the returned record.
    record->refCount.store(2);
    if (nameLength)
        std::memcpy(record->name, name, nameLength);
    record->name[nameLength] = '\0';

    // Registered only once its fields are filled, since a walk on another thread can reach the
    // record from here on.
    Register(record);
    Kestrave::Debug::TrackThread(record);
    return record;
}

void DestroyRecord(ThreadRecord* record)
{
    Kestrave::Debug::UntrackThread(record);
    // Must precede the destructor: while the record is in the set, a walk may still read its
    // count. The explicit destructor call matches the placement new in MakeRecord.
    Unregister(record);
    record->~ThreadRecord();
    Kestrave::Memory::Free(record, 0, __FILE__, __LINE__, "ThreadRecord");
}

} // namespace System_Thread

namespace Kestrave::Thread {

using namespace System_Thread;

void ForEachThread(void (*callback)(ThreadRecord* thread, void* argument), void* argument)
{
    if (!callback || !ThreadingStarted())
        return;
    std::vector<ThreadRecord*> snapshot;
    {
        Lock::AutoLock lock(RegistryMutex());
        if (g_Registry) {
            snapshot.reserve(g_Registry->size());
            for (ThreadRecord* record : *g_Registry)
                if (TryAddReference(record))
                    snapshot.push_back(record);
        }
    }
    // Callbacks run without the registry mutex, so they don't hold up threads that register or
    // unregister. The reference taken above keeps each record alive until its turn. Release may
    // drop the last one, so a callback must not keep the pointer without a reference of its own.
    for (ThreadRecord* record : snapshot) {
        callback(record, argument);
        Release(record);
    }
}

} // namespace Kestrave::Thread
