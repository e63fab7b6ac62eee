// The storage tracker: the unit map, the storage thread and its turns over the units, and the
// shutdown that writes every queued chunk before the thread stops.
#include "Packages/Streaming/Storage/StorageTracker.h"

#include <vector>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/PartialFiles/PartialChunkTracker.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Storage {
namespace {

constexpr int64_t kThreadBudget = 0x100000;

} // namespace

StorageTracker::StorageTracker() = default;

StorageTracker::~StorageTracker()
{
    Shutdown();
    Lock::AutoLock lock(m_mutex);
    // Units that outlive their tracker write nothing more into the pool.
    for (auto& entry : m_units)
        entry.second->m_tracker = nullptr;
    m_units.clear();
}

StorageUnitRef StorageTracker::FindUnit(int32_t key)
{
    Lock::AutoLock lock(m_mutex);
    auto found = m_units.find(key);
    return found == m_units.end() ? StorageUnitRef() : StorageUnitRef(found->second);
}

StorageUnitRef StorageTracker::GetOrCreateUnit(int32_t key)
{
    Lock::AutoLock lock(m_mutex);
    auto found = m_units.find(key);
    if (found != m_units.end())
        return StorageUnitRef(found->second);
    // The pool follows a chunk size set before the first unit.
    if (m_units.empty())
        m_storageSystem.Rebuild(Storage::GetChunkSize());
    StorageUnit* unit = new StorageUnit(this, key);
    m_units[key] = unit;
    return StorageUnitRef::Adopt(unit);
}

void StorageTracker::RemoveUnit(StorageUnit* unit)
{
    Lock::AutoLock lock(m_mutex);
    auto found = m_units.find(unit->GetKey());
    if (found != m_units.end() && found->second == unit)
        m_units.erase(found);
}

size_t StorageTracker::UnitCount()
{
    Lock::AutoLock lock(m_mutex);
    return m_units.size();
}

void StorageTracker::GetTotals(int64_t* outLocal, int64_t* outLogical)
{
    Lock::AutoLock lock(m_mutex);
    for (auto& entry : m_units) {
        StorageUnit* unit = entry.second;
        Lock::AutoLock unitLock(unit->GetMutex());
        if (PartialFileBase* store = unit->GetBackingStore()) {
            *outLogical += unit->GetLogicalSize();
            *outLocal += store->GetLocalSize();
        }
    }
}

bool StorageTracker::Start()
{
    Lock::AutoLock lock(m_mutex);
    if (m_thread || m_stop)
        return true;
    return StartThread();
}

bool StorageTracker::StartThread()
{
    if (!Thread::Create(ThreadMain, this, &m_thread, "Streaming Storage Thread", 0, 0))
        return false;
    m_running = true;
    return true;
}

void StorageTracker::Wake()
{
    // The running thread is signalled without the mutex, which it holds while it writes.
    if (m_running.load()) {
        Lock::EventSet(&m_event);
        return;
    }
    {
        Lock::AutoLock lock(m_mutex);
        if (!m_stop) {
            Lock::EventSet(&m_event);
            if (m_thread || StartThread())
                return;
        }
    }
    FlushAllQueues();
}

bool StorageTracker::IsStopped()
{
    Lock::AutoLock lock(m_mutex);
    return m_stop;
}

bool StorageTracker::IsThreadRunning()
{
    Lock::AutoLock lock(m_mutex);
    return m_thread != nullptr;
}

uint32_t StorageTracker::ThreadMain(void* parameter)
{
    static_cast<StorageTracker*>(parameter)->Run();
    return 0;
}

void StorageTracker::Run()
{
    for (;;) {
        Lock::EventWait(&m_event);
        for (;;) {
            if (IsStopped())
                return;
            if (!ServeNextUnit())
                break;
        }
    }
}

bool StorageTracker::ServeNextUnit()
{
    StorageUnitRef hold; // a finished request may drop the unit's last reference
    {
        Lock::AutoLock lock(m_mutex);
        // Units in key order, beginning after the one served last, so that one busy file cannot
        // starve the others.
        auto it = m_units.upper_bound(m_lastServed);
        for (size_t step = 0; step < m_units.size() && !hold.Get(); ++step, ++it) {
            if (it == m_units.end())
                it = m_units.begin();
            if (!it->second->HasPendingWrites())
                continue;
            m_lastServed = it->first;
            hold.Assign(it->second);
        }
    }
    if (!hold.Get())
        return false;
    // Without the tracker mutex: finished requests run their completions, which take archive
    // locks, and a thread holding an archive lock may release a unit (tracker mutex).
    hold->ProcessPendingWrites(kThreadBudget);
    return true;
}

void StorageTracker::FlushAllQueues()
{
    std::vector<StorageUnitRef> units;
    {
        Lock::AutoLock lock(m_mutex);
        for (auto& entry : m_units)
            units.emplace_back(entry.second);
    }
    for (StorageUnitRef& unit : units)
        while (!unit->ProcessPendingWrites(0xA00000)) {
        }
}

void StorageTracker::Shutdown()
{
    // Writes queued before the stop reach their partial files.
    FlushAllQueues();
    Thread::ThreadRecord* thread;
    {
        Lock::AutoLock lock(m_mutex);
        m_stop = true;
        m_running = false;
        Lock::EventSet(&m_event);
        thread = m_thread;
        m_thread = nullptr;
    }
    // The thread takes the tracker mutex for every turn: it is joined without it.
    if (thread) {
        Thread::Join(thread);
        Thread::Release(thread);
    }
    // What the thread was writing when it saw the stop flag.
    FlushAllQueues();
    ClearSavedChunkProgress();
    if (m_storageSystem.GetCurrentChunks() != 0)
        KESTRAVE_ASSERT_FAILED("m_storageSystem.GetCurrentChunks() == 0", "");
}

StorageTracker* GetStorageTracker()
{
    return Streaming::GetManifestInfo()->m_Tracker.get();
}

StorageUnitRef FindUnitForPath(const char* path)
{
    if (!path)
        return StorageUnitRef();
    Streaming::ManifestInfo* store = Streaming::GetManifestInfo();
    return store->m_Tracker->FindUnit(store->LookupPathKey(path));
}

StorageUnitRef GetUnitForPath(const char* path)
{
    if (!path)
        return StorageUnitRef();
    Streaming::ManifestInfo* store = Streaming::GetManifestInfo();
    return store->m_Tracker->GetOrCreateUnit(store->LookupPathKey(path));
}

} // namespace Kestrave::Storage
