// Threading: start-up and shutdown of the module, its registry entry, its mutexes and the
// main-thread test.
#include <new>

#include "System/Debug/LeakTracking.h"
#include "System/Thread/ThreadInternal.h"

namespace System_Thread {
namespace {

// The mutexes live in static storage and are never destroyed, so threads and exit-time
// shutdowns can use them whatever the order in which static objects go away.
alignas(Kestrave::Lock::Mutex) unsigned char g_RegistryMutexStorage[sizeof(Kestrave::Lock::Mutex)];
alignas(Kestrave::Lock::Mutex) unsigned char g_TLSMutexStorage[sizeof(Kestrave::Lock::Mutex)];
Kestrave::Lock::Mutex* g_RegistryMutex = nullptr;
Kestrave::Lock::Mutex* g_TLSMutex = nullptr;

Kestrave::Lock::Once g_InitOnce;
std::atomic<bool> g_Started{false};
std::atomic<ThreadRecord*> g_StartupRecord{nullptr};
pthread_t g_MainThread;

void Initialize(void*)
{
    g_RegistryMutex = new (g_RegistryMutexStorage) Kestrave::Lock::Mutex();
    g_TLSMutex = new (g_TLSMutexStorage) Kestrave::Lock::Mutex();
    Kestrave::Debug::SetThreadDescriber(&DescribeRecord);

    // The raw forms: the checked ones would start the module again.
    if (TLSKeyCreate(&g_CurrentThreadSlot, nullptr))
        TLSListSlot(&g_CurrentThreadSlot);

    ThreadRecord* startup = MakeRecord(nullptr, nullptr, nullptr);
    if (startup) {
        startup->state.store(Kestrave::Thread::STATE_RUNNING);
        startup->refCount.store(1);
        if (Kestrave::Thread::TLSSlotIsAllocated(&g_CurrentThreadSlot))
            TLSSetValueRaw(&g_CurrentThreadSlot, startup);
    }
    g_StartupRecord.store(startup);
    g_MainThread = pthread_self();
    g_Started.store(true);
}

} // namespace

TLSSlot g_CurrentThreadSlot;

bool ThreadingStarted()
{
    return g_Started.load();
}

Kestrave::Lock::Mutex* RegistryMutex()
{
    return g_RegistryMutex;
}

Kestrave::Lock::Mutex* TLSTableMutex()
{
    return g_TLSMutex;
}

} // namespace System_Thread

namespace Kestrave::Thread {

using namespace System_Thread;

void InitializeThreading()
{
    if (g_Started.load())
        return;
    Lock::CallOnce(&g_InitOnce, &Initialize, nullptr);
}

void ShutdownThreading()
{
    StopWatchdog();
    StopHousekeeper();
    DestroyDefaultPool();
    if (ThreadRecord* startup = g_StartupRecord.exchange(nullptr)) {
        if (TLSSlotIsAllocated(&g_CurrentThreadSlot) &&
            TLSGetValueRaw(&g_CurrentThreadSlot) == startup)
            TLSSetValueRaw(&g_CurrentThreadSlot, nullptr);
        Release(startup);
    }
    Debug::ShutdownThreadTracking();
}

void RegisterUsing(std::optional<Kestrave::Using>* handle)
{
    if (!handle)
        return;
    handle->emplace("Kestrave::Thread", &ShutdownThreading);
    Kestrave::Using::AddDependency("Kestrave::Thread", "Kestrave::Memory");
}

bool IsMainThread()
{
    return g_Started.load() && pthread_equal(g_MainThread, pthread_self());
}

} // namespace Kestrave::Thread
