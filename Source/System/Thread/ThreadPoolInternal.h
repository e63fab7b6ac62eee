// Internals of the thread pool shared by its source files: the worker record and the making,
// handing out and stopping of workers.
//
// A worker's two events hand a task over between the caller and the worker: `taskDone` (set when
// the worker is idle) is consumed by the caller that reserves the worker, `taskReady` (set when a
// task, or the order to stop, is waiting) by the worker.
#pragma once

#include <atomic>
#include <cstdint>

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

} // namespace System_Thread
