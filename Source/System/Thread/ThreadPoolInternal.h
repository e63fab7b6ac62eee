// Internals of the thread pool shared by its source files: the worker record, the making, handing
// out and stopping of workers, the task queue and the running of a task.
//
// A worker's two events hand a task over between the caller and the worker: `taskDone` (set when
// the worker is idle) is consumed by the caller that reserves the worker, `taskReady` (set when a
// task, or the order to stop, is waiting) by the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Kestrave/Lock.h"
#include "System/Thread/ThreadPool.h"

namespace System_Thread {

struct Worker
{
    Kestrave::Thread::ThreadRecord* physical = nullptr; // the worker's system thread
    Kestrave::Thread::ThreadPool* pool = nullptr;
    Kestrave::Lock::Event taskReady;
    Kestrave::Lock::Event taskDone;
    std::atomic<Kestrave::Thread::ThreadRecord*> current{nullptr}; // the task being run
    // The task's function; null when taskReady is set is the order to stop.
    std::atomic<Kestrave::Thread::ThreadFunction> taskFunction{nullptr};
    void* taskParameter = nullptr;
    uint64_t options = 0;
};

// Makes a worker of the pool and starts its system thread; null (nothing left behind) when the
// thread cannot be made.
Worker* MakeWorker(Kestrave::Thread::ThreadPool* pool, int32_t stackSize);
// Orders a worker to stop, joins its system thread and deletes it.
void StopWorker(Worker* worker);
// Joins and releases the system-thread records of retired workers.
void JoinRetired(const std::vector<Kestrave::Thread::ThreadRecord*>& retired);

// Under the pool mutex: hands the oldest queued task to a worker that is done with its own (its
// task-ready event is set when the task was started); false when nothing is queued.
bool TakeQueuedTask(Worker* worker);
// Runs a task on the calling thread: its function, its exit code, the state finished (waking its
// joiners), then the release of the runner's reference.
void RunTask(Kestrave::Thread::ThreadRecord* task, Kestrave::Thread::ThreadFunction function,
             void* parameter);

} // namespace System_Thread
