// Leak registries: one pointer set with its own mutex per record type, created on first use and
// destroyed by the type's shutdown function.
#include "System/Debug/LeakTracking.h"

#include <atomic>
#include <cstdio>
#include <unordered_set>

#include "Kestrave/Lock.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

// Keeps the records still open in one pointer set per type and prints what is left when asked. The
// public functions forward to one of two global trackers that share no state. The first add
// creates a tracker's registry, and adds and removes then change it under its mutex. Reporting and
// shutdown take no lock, so they must run once tracking calls have ended.
struct PointerHash
{
    size_t operator()(const void* pointer) const
    {
        // The multiplier is odd, so the wrapping product gives two different addresses two
        // different values; address 0x10, for example, becomes 0x9E3779B10.
        return static_cast<size_t>(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)) *
                                   0x9E3779B1ull);
    }
};

using RecordSet = std::unordered_set<const void*, PointerHash>;

struct Registry
{
    Lock::Mutex mutex;
    RecordSet records = RecordSet(8);
};

template <typename Record> class Tracker
{
public:
    using Describer = void (*)(const Record* record, char* buffer, uint32_t size);

    // Being constexpr, it lets the globals below be constinit, so a record can be tracked even
    // from another file's static initializer.
    constexpr explicit Tracker(const char* typeName) : m_TypeName(typeName) {}

    Describer SetDescriber(Describer describer) { return m_Describer.exchange(describer); }

    bool Add(Record* record)
    {
        if (record == nullptr)
            return false;
        Registry* registry = Get(true);
        Lock::AutoLock lock(registry->mutex);
        // A pointer already in the set is not inserted again and answers false, so one Remove
        // clears it however often it was added.
        return registry->records.insert(record).second;
    }

    bool Remove(Record* record)
    {
        // Untracking does not create a registry, and the record serves only as a key: its contents
        // are not read.
        Registry* registry = Get(false);
        if (record == nullptr || registry == nullptr)
            return false;
        Lock::AutoLock lock(registry->mutex);
        return registry->records.erase(record) != 0;
    }

    bool Report() const { return ReportFrom(m_Registry.load(std::memory_order_acquire)); }

    bool Shutdown()
    {
        // Detaching the pointer first means a second shutdown finds null, which counts as empty
        // and which delete accepts.
        Registry* registry = m_Registry.exchange(nullptr, std::memory_order_acq_rel);
        bool empty = ReportFrom(registry);
        delete registry;
        return empty;
    }

private:
    Registry* Get(bool create)
    {
        Registry* registry = m_Registry.load(std::memory_order_acquire);
        if (registry != nullptr || !create)
            return registry;
        Registry* fresh = new Registry;
        // When another thread wins, the failed exchange loads that thread's registry into the
        // local variable, so every caller ends up with the same mutex and set.
        if (m_Registry.compare_exchange_strong(registry, fresh, std::memory_order_acq_rel))
            return fresh;
        delete fresh; // another thread created it first
        return registry;
    }

    bool ReportFrom(const Registry* registry) const
    {
        if (registry == nullptr || registry->records.empty())
            return true;
        Describer describer = m_Describer.load();
        for (const void* pointer : registry->records) {
            const Record* record = static_cast<const Record*>(pointer);
            char description[1024];
            description[0] = '\0';
            if (describer != nullptr)
                describer(record, description, sizeof(description));
            // A describer that fills all 1024 bytes without a terminator still yields a bounded
            // string for Format.
            description[sizeof(description) - 1] = '\0';
            char line[1024];
            String::Format(line, "Leaked %s %08X {%s}\n", m_TypeName,
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)), description);
            fputs(line, stderr);
        }
        return false;
    }

    const char* m_TypeName;
    std::atomic<Registry*> m_Registry{nullptr};
    std::atomic<Describer> m_Describer{nullptr};
};

constinit Tracker<File::StreamRecord> g_Streams{"N8Kestrave4File12StreamRecordE"};
constinit Tracker<Thread::ThreadRecord> g_Threads{"N8Kestrave6Thread12ThreadRecordE"};

} // namespace

StreamDescriber SetStreamDescriber(StreamDescriber describer)
{
    return g_Streams.SetDescriber(describer);
}

ThreadDescriber SetThreadDescriber(ThreadDescriber describer)
{
    return g_Threads.SetDescriber(describer);
}

bool TrackStream(File::StreamRecord* stream)
{
    return g_Streams.Add(stream);
}

bool UntrackStream(File::StreamRecord* stream)
{
    return g_Streams.Remove(stream);
}

bool TrackThread(Thread::ThreadRecord* thread)
{
    return g_Threads.Add(thread);
}

bool UntrackThread(Thread::ThreadRecord* thread)
{
    return g_Threads.Remove(thread);
}

bool ReportLeakedStreams()
{
    return g_Streams.Report();
}

bool ReportLeakedThreads()
{
    return g_Threads.Report();
}

bool ShutdownStreamTracking()
{
    return g_Streams.Shutdown();
}

bool ShutdownThreadTracking()
{
    return g_Threads.Shutdown();
}

} // namespace Kestrave::Debug
