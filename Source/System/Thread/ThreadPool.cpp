// Thread pool: making and shutting down pools, running tasks, option words and the default pool.
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/ThreadPoolInternal.h"

namespace System_Thread {
namespace {

using Kestrave::Thread::ThreadPool;

// Made by the first task run without a pool; constant-initialised, so it is usable whatever the
// order in which static objects are made and destroyed.
std::atomic<ThreadPool*> g_DefaultPool{nullptr};

// The default pool: one worker, no bound, option word 1.
ThreadPool* DefaultPool()
{
    if (ThreadPool* pool = g_DefaultPool.load())
        return pool;
    ThreadPool* made = nullptr;
    if (!Kestrave::Thread::ThreadPoolCreate(&made, 1, 0, false, 1))
        return nullptr;
    ThreadPool* expected = nullptr;
    if (g_DefaultPool.compare_exchange_strong(expected, made))
        return made;
    // Another thread made it first.
    Kestrave::Thread::ThreadPoolDestroy(made);
    delete made;
    return expected;
}

// Under the pool mutex: the last idle worker, else a new one while the bound allows; null when
// the pool is shut down or nothing can be had.
Worker* HandOutWorker(ThreadPool* pool, int32_t stackSize)
{
    Kestrave::Lock::AutoLock lock(pool->m_mutex);
    if (pool->m_workerCount.load() == 0)
        return nullptr;
    if (!pool->m_idle.empty()) {
        Worker* worker = pool->m_idle.back();
        pool->m_idle.pop_back();
        return worker;
    }
    if (pool->m_maxWorkers != 0 && static_cast<int32_t>(pool->m_all.size()) >= pool->m_maxWorkers)
        return nullptr;
    Worker* worker = MakeWorker(pool, stackSize);
    if (worker)
        pool->m_all.push_back(worker);
    return worker;
}

// Gives a reserved worker back unused: idle again, its task-done signal restored.
void ReturnWorker(ThreadPool* pool, Worker* worker)
{
    {
        Kestrave::Lock::AutoLock lock(pool->m_mutex);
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
    for (Worker* worker : workers)
        StopWorker(worker);
    Lock::AutoLock lock(pool->m_mutex);
    pool->m_all.clear();
    pool->m_idle.clear();
    pool->m_all.shrink_to_fit();
    pool->m_idle.shrink_to_fit();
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
    Worker* worker = HandOutWorker(pool, stackSize);
    if (!worker)
        return false;
    Lock::EventWait(&worker->taskDone);

    ThreadRecord* task = MakeRecord(function, parameter, nullptr);
    if (!task) {
        ReturnWorker(pool, worker);
        return false;
    }
    bool suspended = (flags & CREATE_SUSPENDED) != 0;
    task->state.store(suspended ? STATE_SUSPENDED : STATE_RUNNING);
    task->worker = worker;
    worker->current.store(task);
    worker->taskParameter = parameter;
    worker->taskFunction.store(function);
    if (out)
        *out = task;
    else
        Release(task); // nobody to hold the creator's reference
    if (!suspended)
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
