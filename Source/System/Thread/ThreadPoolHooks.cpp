// Threading: the points where pool workers join the plain-thread paths (Start, Join, Kill and
// GetCurrentThread of a record whose `worker` is set).
#include <pthread.h>

#include "System/Debug/Assert.h"
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/ThreadPoolInternal.h"

namespace System_Thread {
namespace {

// A joiner re-checks its task this often, so it never depends on one particular signal of the
// worker's task-done event (another caller may have consumed it).
constexpr uint32_t kJoinRecheckMs = 10;

} // namespace

ThreadRecord* WorkerPhysical(Worker* worker)
{
    return worker ? worker->physical : nullptr;
}

ThreadRecord* WorkerTask(Worker* worker)
{
    return worker ? worker->current.load() : nullptr;
}

void StartPooledTask(ThreadRecord* task)
{
    int32_t expected = Kestrave::Thread::STATE_SUSPENDED;
    if (task->state.compare_exchange_strong(expected, Kestrave::Thread::STATE_RUNNING))
        Kestrave::Lock::EventSet(&task->worker->taskReady);
}

// The task is done once its state is finished or its worker has moved on. The worker sets the
// state before it signals task-done, and nobody hands the worker a new task before consuming
// that signal, so a joiner that takes the signal sees a worker without a task; it sets the event
// again for the caller or other joiners waiting on it.
bool JoinPooledTask(ThreadRecord* thread)
{
    Worker* worker = thread->worker;
    while (thread->state.load() >= 0 && worker->current.load() == thread) {
        if (!Kestrave::Lock::EventWaitTimeout(kJoinRecheckMs, &worker->taskDone))
            continue;
        Kestrave::Thread::ThreadFunction taskFunction = thread->worker->taskFunction.load();
        if (taskFunction)
            KESTRAVE_ASSERT_FAILED("thread->worker->taskFunction == NULL", "");
        Kestrave::Lock::EventSet(&worker->taskDone);
        if (thread->state.load() >= 0 && worker->current.load() == thread)
            Kestrave::Thread::Sleep(1);
    }
    return true;
}

bool KillPooledTask(ThreadRecord* task)
{
    ThreadRecord* physical = WorkerPhysical(task->worker);
    if (!physical || physical->threadId == 0 ||
        physical->systemThread.load() != Kestrave::Thread::SYSTEM_THREAD_ATTACHED)
        return false;
    return pthread_cancel(physical->threadId) == 0;
}

ThreadRecord* CurrentPooledTask(ThreadRecord* physical)
{
    ThreadRecord* task = WorkerTask(physical->worker);
    return task ? task : physical;
}

} // namespace System_Thread
