// Threading: the points where pool tasks join the plain-thread paths (Start, Join, Kill and
// GetCurrentThread of a task record, or on a worker's system thread).
//
// A task is queued (no worker yet), on a worker (`worker` set, under the pool mutex, when a worker
// takes it), or run on the thread that joined it while it was queued. Its state word says when it
// is started and when it has finished; joiners wait on that word.
#include <pthread.h>

#include <algorithm>

#include "System/Thread/ThreadInternal.h"
#include "System/Thread/ThreadPoolInternal.h"

namespace System_Thread {
namespace {

// The queued task this thread runs for a join of it, if any; the innermost one when such tasks
// join queued tasks themselves.
thread_local ThreadRecord* t_JoinedTask = nullptr;

// Under the pool mutex: takes a started task off the queue for its joiner to run; false when it
// is not waiting there (on a worker, run by another joiner, or not started yet).
bool TakeForJoiner(ThreadRecord* task)
{
    Kestrave::Thread::ThreadPool* pool = task->pool;
    Kestrave::Lock::AutoLock lock(pool->m_mutex);
    if (task->worker || task->state.load() != Kestrave::Thread::STATE_RUNNING)
        return false;
    auto queued = std::find(pool->m_queue.begin(), pool->m_queue.end(), task);
    if (queued == pool->m_queue.end())
        return false;
    pool->m_queue.erase(queued);
    return true;
}

} // namespace

ThreadRecord* WorkerPhysical(Worker* worker)
{
    return worker ? worker->physical : nullptr;
}

ThreadRecord* WorkerTask(Worker* worker)
{
    return worker ? worker->current.load() : nullptr;
}

ThreadRecord* JoinedPooledTask()
{
    return t_JoinedTask;
}

void StartPooledTask(ThreadRecord* task)
{
    // A task that is no longer suspended may have outlived its pool: the pool is not touched.
    if (task->state.load() != Kestrave::Thread::STATE_SUSPENDED)
        return;
    Kestrave::Lock::AutoLock lock(task->pool->m_mutex);
    int32_t expected = Kestrave::Thread::STATE_SUSPENDED;
    if (!task->state.compare_exchange_strong(expected, Kestrave::Thread::STATE_RUNNING))
        return;
    task->state.notify_all(); // a joiner may now run it, if it is still queued
    if (task->worker)
        Kestrave::Lock::EventSet(&task->worker->taskReady);
}

// Until the task has finished: a started task still in the queue is run here, so a task that
// joins a queued task never waits for a worker (all of them may be such joiners); otherwise the
// joiner waits for the state word to change.
bool JoinPooledTask(ThreadRecord* task)
{
    if (task->state.load() < 0)
        return true;
    if (Kestrave::Thread::GetCurrentThread() == task)
        return false;
    for (;;) {
        if (TakeForJoiner(task)) {
            ThreadRecord* outer = t_JoinedTask;
            t_JoinedTask = task;
            RunTask(task, task->function, task->parameter);
            t_JoinedTask = outer;
            return true;
        }
        int32_t state = task->state.load();
        if (state < 0)
            return true;
        task->state.wait(state);
    }
}

// A queued task is taken off the queue and finished without running; a task on a worker cancels
// the worker's system thread. A finished task, or one run by its joiner, has nothing to cancel.
bool KillPooledTask(ThreadRecord* task)
{
    if (task->state.load() < 0)
        return false;
    Kestrave::Thread::ThreadPool* pool = task->pool;
    {
        Kestrave::Lock::AutoLock lock(pool->m_mutex);
        if (task->state.load() < 0)
            return false;
        if (task->worker) {
            ThreadRecord* physical = WorkerPhysical(task->worker);
            if (!physical || physical->threadId == 0 ||
                physical->systemThread.load() != Kestrave::Thread::SYSTEM_THREAD_ATTACHED)
                return false;
            return pthread_cancel(physical->threadId) == 0;
        }
        auto queued = std::find(pool->m_queue.begin(), pool->m_queue.end(), task);
        if (queued == pool->m_queue.end())
            return false;
        pool->m_queue.erase(queued);
    }
    task->state.store(Kestrave::Thread::STATE_FINISHED);
    task->state.notify_all();
    Kestrave::Thread::Release(task); // the runner's reference
    return true;
}

ThreadRecord* CurrentPooledTask(ThreadRecord* physical)
{
    ThreadRecord* task = WorkerTask(physical->worker);
    return task ? task : physical;
}

} // namespace System_Thread
