// Threading: the points where pool workers join the plain-thread paths.
//
// Only the thread pool sets a record's `worker`; until a pool exists no record has one, so these
// answer as for a plain thread and the pool supplies the worker side.
#include "System/Thread/ThreadInternal.h"

namespace System_Thread {

ThreadRecord* WorkerPhysical(Worker* worker)
{
    (void)worker;
    return nullptr;
}

void StartPooledTask(ThreadRecord* task)
{
    int32_t expected = Kestrave::Thread::STATE_SUSPENDED;
    task->state.compare_exchange_strong(expected, Kestrave::Thread::STATE_RUNNING);
}

bool JoinPooledTask(ThreadRecord* task)
{
    (void)task;
    return true;
}

bool KillPooledTask(ThreadRecord* task)
{
    (void)task;
    return false;
}

ThreadRecord* CurrentPooledTask(ThreadRecord* physical)
{
    return physical;
}

void DestroyDefaultPool() {}

} // namespace System_Thread
