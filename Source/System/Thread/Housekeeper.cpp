// Threading: the housekeeper thread, which runs registered periodic callbacks.
//
// Tasks are appended by any thread while the housekeeper walks the list, so the list is guarded
// by its own mutex; callbacks run outside it (a callback may add tasks), and tasks added during a
// pass are taken up on the next one.
#include <atomic>
#include <new>
#include <vector>

#include "System/Thread/ServiceThread.h"
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/Watchdog.h"

namespace System_Thread {
namespace {

using Kestrave::Thread::HousekeeperCallback;
using Kestrave::Time::Timestamp;

struct HousekeeperTask
{
    Timestamp next; // when the task is due
    void* parameter;
    HousekeeperCallback callback;
};

// The list and its mutex are made once and never destroyed, so the housekeeper and late callers
// can use them whatever the order in which static objects go away.
Kestrave::Lock::Once g_ListOnce;
alignas(Kestrave::Lock::Mutex) unsigned char g_MutexStorage[sizeof(Kestrave::Lock::Mutex)];
Kestrave::Lock::Mutex* g_Mutex = nullptr;
std::vector<HousekeeperTask>* g_Tasks = nullptr;

ServiceThread g_Service;

// Longest sleep between passes, and the bound below which the sleep aims at the due time.
constexpr uint32_t kMaxSleepMs = 100;
constexpr uint32_t kAimBelowNs = 101000000;

void MakeList(void*)
{
    g_Mutex = new (g_MutexStorage) Kestrave::Lock::Mutex();
    g_Tasks = new std::vector<HousekeeperTask>();
}

void EnsureList()
{
    Kestrave::Lock::CallOnce(&g_ListOnce, &MakeList, nullptr);
}

uint32_t HousekeeperLoop(void*)
{
    while (g_Service.run.load()) {
        Timestamp latest = Kestrave::Time::Now();
        size_t count;
        {
            Kestrave::Lock::AutoLock lock(g_Mutex);
            count = g_Tasks->size();
        }
        for (size_t i = 0; i < count; ++i) {
            HousekeeperTask task;
            {
                Kestrave::Lock::AutoLock lock(g_Mutex);
                task = (*g_Tasks)[i];
            }
            if (Kestrave::Time::Now() >= task.next) {
                Timestamp next = task.callback(task.parameter);
                if (next != 0) {
                    task.next = next;
                    Kestrave::Lock::AutoLock lock(g_Mutex);
                    (*g_Tasks)[i].next = next;
                }
            }
            if (task.next > latest)
                latest = task.next;
        }
        // The distance to the latest due time, taken as an unsigned 32-bit count of
        // nanoseconds: a time already past, or far ahead, gives the longest sleep.
        uint32_t distance = static_cast<uint32_t>(latest - Kestrave::Time::Now());
        Kestrave::Thread::Sleep(distance < kAimBelowNs ? distance / 1000000 : kMaxSleepMs);
    }
    return 0;
}

void StartHousekeeper()
{
    StartServiceThread(&g_Service, &HousekeeperLoop, "Kestrave Housekeeper");
}

} // namespace

void StopHousekeeper()
{
    StopServiceThread(&g_Service);
}

} // namespace System_Thread

namespace Kestrave::Thread {

using namespace System_Thread;

void AddHousekeeperTask(HousekeeperCallback callback, void* parameter)
{
    if (!callback)
        return;
    EnsureList();
    StartHousekeeper();
    Lock::AutoLock lock(g_Mutex);
    g_Tasks->push_back({Time::Now(), parameter, callback});
}

} // namespace Kestrave::Thread
