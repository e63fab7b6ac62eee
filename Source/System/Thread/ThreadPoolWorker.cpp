// Thread pool: the worker loop, the retirement of idle workers, and making and stopping workers.
#include <algorithm>

#include "System/Debug/Assert.h"
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/ThreadPoolInternal.h"

namespace System_Thread {
namespace {

using Kestrave::Thread::ThreadFunction;

// How long a worker beyond the pool's first ones waits for a task before it retires.
constexpr uint32_t kIdleRetirementMs = 5000;

// An idle worker beyond the workers asked for at creation leaves the pool: off both lists, its
// system-thread record handed to the pool to be joined. Answers false (the worker stays) when it
// is not idle (handed out meanwhile, or the pool is shutting down) or the pool is at its minimum.
// A retiring worker joins the workers that retired before it, so at most one is left unjoined.
bool Retire(Worker* worker)
{
    Kestrave::Thread::ThreadPool* pool = worker->pool;
    std::vector<ThreadRecord*> earlier;
    {
        Kestrave::Lock::AutoLock lock(pool->m_mutex);
        auto idle = std::find(pool->m_idle.begin(), pool->m_idle.end(), worker);
        if (idle == pool->m_idle.end() ||
            static_cast<int32_t>(pool->m_all.size()) <= pool->m_workerCount.load())
            return false;
        pool->m_idle.erase(idle);
        pool->m_all.erase(std::find(pool->m_all.begin(), pool->m_all.end(), worker));
        earlier.swap(pool->m_retired);
        pool->m_retired.push_back(worker->physical);
    }
    JoinRetired(earlier);
    delete worker;
    return true;
}

// The function of each worker's system thread: idle until a task or the order to stop arrives,
// run the task under its own record, then the next queued task or back on the idle list. An idle
// worker that is not needed retires.
uint32_t WorkerLoop(void* parameter)
{
    Worker* worker = static_cast<Worker*>(parameter);
    bool idle = true;
    for (;;) {
        if (idle)
            Kestrave::Lock::EventSet(&worker->taskDone);
        while (!Kestrave::Lock::EventWaitTimeout(kIdleRetirementMs, &worker->taskReady))
            if (Retire(worker))
                return 0;

        ThreadFunction function = worker->taskFunction.load();
        if (!function) {
            Kestrave::Lock::EventSet(&worker->taskDone);
            return 0;
        }
        RunTask(worker->current.load(), function, worker->taskParameter);
        worker->current.store(nullptr);
        worker->taskParameter = nullptr;
        worker->taskFunction.store(nullptr);

        Kestrave::Lock::AutoLock lock(worker->pool->m_mutex);
        idle = !TakeQueuedTask(worker);
        if (idle)
            worker->pool->m_idle.push_back(worker);
    }
}

} // namespace

void RunTask(ThreadRecord* task, ThreadFunction function, void* parameter)
{
    task->state.store(Kestrave::Thread::STATE_RUNNING);
    uint32_t result = function(parameter);
    task->exitCode = static_cast<int32_t>(result);
    task->state.store(Kestrave::Thread::STATE_FINISHED);
    task->state.notify_all();
    Kestrave::Thread::Release(task);
}

bool TakeQueuedTask(Worker* worker)
{
    Kestrave::Thread::ThreadPool* pool = worker->pool;
    if (pool->m_queue.empty())
        return false;
    ThreadRecord* task = pool->m_queue.front();
    pool->m_queue.pop_front();
    task->worker = worker;
    worker->current.store(task);
    worker->taskParameter = task->parameter;
    worker->taskFunction.store(task->function);
    // A suspended task is signalled by Start, which looks at its worker under the same mutex.
    if (task->state.load() == Kestrave::Thread::STATE_RUNNING)
        Kestrave::Lock::EventSet(&worker->taskReady);
    return true;
}

Worker* MakeWorker(Kestrave::Thread::ThreadPool* pool, int32_t stackSize)
{
    Worker* worker = new Worker();
    // The pool is set before the thread starts: the thread reads it only after its first task.
    worker->pool = pool;
    ThreadRecord* physical = nullptr;
    if (!Kestrave::Thread::Create(&WorkerLoop, worker, &physical, "Kestrave Thread Pool Worker", 0,
                                  stackSize)) {
        delete worker;
        return nullptr;
    }
    // Written before the worker is handed out; the thread reads it only inside a task, after the
    // task-ready event that follows the handing out.
    physical->worker = worker;
    worker->physical = physical;
    return worker;
}

void StopWorker(Worker* worker)
{
    // A pool shut down from one of its own tasks (the process exiting from a pooled task) cannot
    // wait for that worker: it is the caller. It is left to the process's end.
    if (worker->physical && Kestrave::Thread::GetCurrentThreadRecord() == worker->physical)
        return;
    Kestrave::Lock::EventSet(&worker->taskReady); // no task function: the order to stop
    Kestrave::Lock::EventWait(&worker->taskDone);
    if (ThreadRecord* physical = worker->physical) {
        ThreadFunction taskFunction = worker->taskFunction.load();
        KESTRAVE_ASSERT(taskFunction == NULL);
        Kestrave::Lock::EventSet(&worker->taskReady);
        Kestrave::Thread::JoinPhysical(physical);
        Kestrave::Thread::Release(physical);
    }
    delete worker;
}

void JoinRetired(const std::vector<ThreadRecord*>& retired)
{
    for (ThreadRecord* physical : retired) {
        Kestrave::Thread::JoinPhysical(physical);
        Kestrave::Thread::Release(physical);
    }
}

} // namespace System_Thread
