// Thread pool: making and shutting down pools, running and queueing tasks, option words and the
// default pool.
#include <algorithm>

#include "Platform/SystemInfo/Processor.h"
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/ThreadPoolInternal.h"

namespace System_Thread {
namespace {

using Kestrave::Thread::ThreadPool;

// Made by the first task run without a pool; constant-initialised, so it is usable whatever the
// order in which static objects are made and destroyed.
std::atomic<ThreadPool*> g_DefaultPool{nullptr};

// At most this many workers per processor in the default pool: enough for tasks that block now
// and then, few enough that a burst of tasks cannot make the process run out of threads.
constexpr int32_t kDefaultWorkersPerProcessor = 4;

// The default pool: one worker at first, at most four per processor, tasks beyond them queued,
// option word 1.
ThreadPool* DefaultPool()
{
    if (ThreadPool* pool = g_DefaultPool.load())
        return pool;
    int32_t processors = std::max(1, Platform::SystemInfo::GetLogicalProcessorCount());
    ThreadPool* made = nullptr;
    if (!Kestrave::Thread::ThreadPoolCreate(&made, 1, kDefaultWorkersPerProcessor * processors,
                                            false, 1))
        return nullptr;
    made->m_queueBeyondBound = true;
    ThreadPool* expected = nullptr;
    if (g_DefaultPool.compare_exchange_strong(expected, made))
        return made;
    // Another thread made it first.
    Kestrave::Thread::ThreadPoolDestroy(made);
    delete made;
    return expected;
}

// A task's record: no name, suspended or running, handed to the pool. Null when it cannot be
// allocated.
ThreadRecord* MakeTask(ThreadPool* pool, Kestrave::Thread::ThreadFunction function, void* parameter,
                       bool suspended)
{
    ThreadRecord* task = MakeRecord(function, parameter, nullptr);
    if (!task)
        return nullptr;
    task->state.store(suspended ? Kestrave::Thread::STATE_SUSPENDED
                                : Kestrave::Thread::STATE_RUNNING);
    task->pool = pool;
    return task;
}

// Under the pool mutex: the last idle worker, else a new one while the bound allows; null when
// the pool is shut down or nothing can be had. *atBound tells that the bound was the reason.
Worker* HandOutWorker(ThreadPool* pool, int32_t stackSize, bool* atBound)
{
    *atBound = false;
    if (pool->m_workerCount.load() == 0)
        return nullptr;
    if (!pool->m_idle.empty()) {
        Worker* worker = pool->m_idle.back();
        pool->m_idle.pop_back();
        return worker;
    }
    if (pool->m_maxWorkers != 0 && static_cast<int32_t>(pool->m_all.size()) >= pool->m_maxWorkers) {
        *atBound = true;
        return nullptr;
    }
    Worker* worker = MakeWorker(pool, stackSize);
    if (worker)
        pool->m_all.push_back(worker);
    return worker;
}

// Gives a reserved worker back unused: the oldest queued task, or idle again with its task-done
// signal restored.
void ReturnWorker(ThreadPool* pool, Worker* worker)
{
    {
        Kestrave::Lock::AutoLock lock(pool->m_mutex);
        if (TakeQueuedTask(worker))
            return;
        pool->m_idle.push_back(worker);
    }
    Kestrave::Lock::EventSet(&worker->taskDone);
}

} // namespace

void DestroyDefaultPool()
{
    if (ThreadPool* pool = g_DefaultPool.exchange(nullptr)) {
        Kestrave::Thread::ThreadPoolDestroy(pool);
        delete pool;
    }
}

} // namespace System_Thread

namespace Kestrave::Thread {

using namespace System_Thread;

bool ThreadPoolCreate(ThreadPool** out, uint32_t workerCount, int32_t maxWorkers, bool refuse,
                      uint64_t options)
{
    if (out)
        *out = nullptr;
    if (refuse || !out)
        return false;
    InitializeThreading();
    ThreadPool* pool = new ThreadPool();
    pool->options = options;
    {
        Lock::AutoLock lock(pool->m_mutex);
        pool->m_workerCount.store(static_cast<int32_t>(workerCount));
        pool->m_maxWorkers = maxWorkers;
        // A worker whose thread cannot be made is not listed: handed out, it would never take
        // its task.
        for (uint32_t i = 0; i < workerCount; ++i) {
            if (Worker* worker = MakeWorker(pool, 0)) {
                pool->m_all.push_back(worker);
                pool->m_idle.push_back(worker);
            }
        }
    }
    *out = pool;
    return true;
}

void ThreadPoolDestroy(ThreadPool* pool)
{
    if (!pool)
        return;
    std::vector<Worker*> workers;
    {
        Lock::AutoLock lock(pool->m_mutex);
        pool->m_idle.clear();
        pool->m_workerCount.store(0);
        workers = pool->m_all;
    }
    // A busy worker runs the queued tasks before it takes the order to stop.
    for (Worker* worker : workers)
        StopWorker(worker);
    std::vector<ThreadRecord*> retired;
    {
        Lock::AutoLock lock(pool->m_mutex);
        pool->m_all.clear();
        pool->m_idle.clear();
        pool->m_all.shrink_to_fit();
        pool->m_idle.shrink_to_fit();
        retired.swap(pool->m_retired);
    }
    JoinRetired(retired);
}

bool ThreadPoolRun(ThreadPool* pool, ThreadFunction function, void* parameter, ThreadRecord** out,
                   uint32_t flags, int32_t stackSize)
{
    if (out)
        *out = nullptr;
    // A null function is the workers' order to stop: never hand one over as a task.
    if (!function)
        return false;
    if (!pool) {
        pool = DefaultPool();
        if (!pool)
            return false;
    }
    bool suspended = (flags & CREATE_SUSPENDED) != 0;
    Worker* worker = nullptr;
    ThreadRecord* task = nullptr;
    {
        Lock::AutoLock lock(pool->m_mutex);
        bool atBound = false;
        worker = HandOutWorker(pool, stackSize, &atBound);
        if (!worker) {
            if (!atBound || !pool->m_queueBeyondBound)
                return false;
            task = MakeTask(pool, function, parameter, suspended);
            if (!task)
                return false;
            pool->m_queue.push_back(task);
        }
    }
    if (worker) {
        Lock::EventWait(&worker->taskDone);
        task = MakeTask(pool, function, parameter, suspended);
        if (!task) {
            ReturnWorker(pool, worker);
            return false;
        }
        task->worker = worker;
        worker->current.store(task);
        worker->taskParameter = parameter;
        worker->taskFunction.store(function);
    }
    if (out)
        *out = task;
    else
        Release(task); // nobody to hold the creator's reference
    if (worker && !suspended)
        Lock::EventSet(&worker->taskReady);
    return true;
}

bool ThreadPoolRunDetached(ThreadPool* pool, ThreadFunction function, void* parameter,
                           uint32_t flags, int32_t stackSize)
{
    ThreadRecord* task = nullptr;
    bool ran = ThreadPoolRun(pool, function, parameter, &task, flags, stackSize);
    if (ran)
        Release(task);
    return ran;
}

void ThreadPoolSetOptions(ThreadPool* pool, const uint64_t* options)
{
    if (!pool || !options)
        return;
    Lock::AutoLock lock(pool->m_mutex);
    pool->options = *options;
    for (Worker* worker : pool->m_all)
        worker->options = *options;
    for (Worker* worker : pool->m_idle)
        worker->physical->options = *options;
}

} // namespace Kestrave::Thread
