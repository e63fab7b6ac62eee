// Threading: the calling thread's record, names, heartbeats and sleeping.
#include <unistd.h>

#include "System/Thread/ThreadInternal.h"

namespace Kestrave::Thread {

using namespace System_Thread;

ThreadRecord* GetCurrentThreadRecord()
{
    // Null before the module has made its slot, and on a thread for which no record was stored.
    if (!TLSSlotIsAllocated(&g_CurrentThreadSlot))
        return nullptr;
    return static_cast<ThreadRecord*>(TLSGetValueRaw(&g_CurrentThreadSlot));
}

ThreadRecord* GetCurrentThread()
{
    // A queued task run by its joiner borrows that thread, so it is looked for before the thread's
    // own record.
    if (ThreadRecord* joined = JoinedPooledTask())
        return joined;
    ThreadRecord* record = GetCurrentThreadRecord();
    // Task records carry `worker` too; only the worker's own system-thread record is swapped for
    // its task.
    if (record && record->worker && record == WorkerPhysical(record->worker))
        return CurrentPooledTask(record);
    return record;
}

const char* GetName(ThreadRecord* thread)
{
    if (!thread)
        thread = GetCurrentThread();
    return thread ? thread->name : "";
}

void Heartbeat(ThreadRecord* thread)
{
    if (!thread)
        thread = GetCurrentThread();
    // A thread without a record has nowhere to keep the time, so the call does nothing.
    if (thread)
        thread->heartbeat.store(Time::Now());
}

bool Sleep(uint32_t milliseconds)
{
    constexpr uint32_t kChunk = 4000000; // usleep takes at most about 4.29e9 microseconds
    // 5000000 ms sleeps as 4000000, then 1000000; 0 still makes one usleep(0) call.
    do {
        uint32_t chunk = milliseconds < kChunk ? milliseconds : kChunk;
        usleep(static_cast<useconds_t>(chunk) * 1000u);
        milliseconds -= chunk;
    } while (milliseconds > 0);
    return true;
}

} // namespace Kestrave::Thread
