// Thread pools: long-lived worker threads that run one task at a time.
//
// Every task gets a ThreadRecord of its own, so a caller starts, joins and releases a pooled task
// exactly as a plain thread: Kestrave::Thread::Start, Join and Release work on it, and
// GetCurrentThread inside the task answers the task's record. Idle workers are handed out last
// idle first; when none is idle a new worker is made, up to the pool's bound. A worker beyond the
// number asked for at creation retires after a few seconds without a task; the others are reused
// for the pool's whole life and stopped only when the pool is shut down.
//
// A default pool is made by the first task run without a pool and destroyed by the threading
// shutdown: one worker at first, at most four per processor, option word 1. Its tasks beyond the
// bound wait in a queue (oldest first) for the next worker that is done, instead of being refused,
// and a join of a task still waiting there runs it on the joining thread, so a task that waits for
// another never waits for a worker that may never come.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "Kestrave/Lock.h"
#include "System/Thread/Thread.h"

namespace Kestrave::Thread {

struct ThreadPool
{
    // Workers asked for at creation, which never retire; 0 once the pool is shut down, after
    // which it hands out no worker.
    std::atomic<int32_t> m_workerCount{0};
    // Bound on the number of workers made on demand; 0 means no bound.
    int32_t m_maxWorkers = 0;
    // Guards the two lists and the option word.
    Lock::Mutex m_mutex;
    // Waiting workers, used as a stack: the last one added is handed out first.
    std::vector<System_Thread::Worker*> m_idle;
    std::vector<System_Thread::Worker*> m_all;
    uint64_t options = 0;
    // Tasks beyond the bound queue instead of being refused (the default pool).
    bool m_queueBeyondBound = false;
    // Tasks waiting for a worker, oldest first; guarded by the mutex.
    std::deque<ThreadRecord*> m_queue;
    // The system-thread records of retired workers, joined by the next worker to retire or by
    // the shutdown; guarded by the mutex.
    std::vector<ThreadRecord*> m_retired;
};

// False when `refuse` is set; otherwise makes the pool with workerCount workers and the bound
// maxWorkers, stores it in *out and answers true. The caller deletes the pool after
// ThreadPoolDestroy.
bool ThreadPoolCreate(ThreadPool** out, uint32_t workerCount, int32_t maxWorkers, bool refuse,
                      uint64_t options);
// Stops and joins every worker (waiting for the task each one runs). Afterwards the pool refuses
// every task; the caller then deletes it.
void ThreadPoolDestroy(ThreadPool* pool);
// Runs function(parameter) on a worker of the pool (null = the default pool, made on first use)
// as a new logical thread whose record goes to *out. CREATE_SUSPENDED in flags holds the task
// until Start. stackSize applies to a worker made for this task. False when the pool is shut
// down, at its bound with no idle worker (the default pool queues the task instead), or a new
// worker's thread cannot be made.
bool ThreadPoolRun(ThreadPool* pool, ThreadFunction function, void* parameter, ThreadRecord** out,
                   uint32_t flags, int32_t stackSize);
// ThreadPoolRun, then Release of the new record when it succeeded.
bool ThreadPoolRunDetached(ThreadPool* pool, ThreadFunction function, void* parameter,
                           uint32_t flags, int32_t stackSize);
// Stores the option word in the pool, in every worker and in the system-thread records of the
// idle workers. The core only stores it.
void ThreadPoolSetOptions(ThreadPool* pool, const uint64_t* options);

} // namespace Kestrave::Thread

namespace System_Thread {

// The record of the task the worker runs; null for null.
Kestrave::Thread::ThreadRecord* WorkerTask(Worker* worker);

} // namespace System_Thread
