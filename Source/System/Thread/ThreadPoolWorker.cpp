// Thread pool: the worker loop, and making and stopping workers.
#include "System/Debug/Assert.h"
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/ThreadPoolInternal.h"

namespace System_Thread {
namespace {

using Kestrave::Thread::ThreadFunction;

// The function of each worker's system thread: idle until a task or the order to stop arrives,
// run the task under its own record, go back on the idle list.
uint32_t WorkerLoop(void* parameter)
{
    Worker* worker = static_cast<Worker*>(parameter);
    for (;;) {
        Kestrave::Lock::EventSet(&worker->taskDone);
        Kestrave::Lock::EventWait(&worker->taskReady);

        ThreadFunction function = worker->taskFunction.load();
        if (!function) {
            Kestrave::Lock::EventSet(&worker->taskDone);
            return 0;
        }
        ThreadRecord* task = worker->current.load();
        task->state.store(Kestrave::Thread::STATE_RUNNING);
        uint32_t result = function(worker->taskParameter);
        task->exitCode = static_cast<int32_t>(result);
        task->state.store(Kestrave::Thread::STATE_FINISHED);
        Kestrave::Thread::Release(task);
        worker->current.store(nullptr);
        worker->taskParameter = nullptr;
        worker->taskFunction.store(nullptr);

        Kestrave::Lock::AutoLock lock(worker->pool->m_mutex);
        worker->pool->m_idle.push_back(worker);
    }
}

} // namespace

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

} // namespace System_Thread
