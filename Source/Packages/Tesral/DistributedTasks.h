// A small pool of worker threads for running pieces of work in parallel: a caller takes up to as
// many workers as the machine has physical cores, hands each one function with one argument,
// waits for them and gives them back. Workers are made on demand, kept for reuse, run exactly one
// function at a time and never queue. The pool mutex guards the idle list and the counters; a
// worker's function and argument are ordered by its start and done events.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Kestrave/Lock.h"
#include "System/Thread/Thread.h"

using DistributedTaskFunction = void (*)(void* argument);

class DistributedTask
{
public:
    // Makes the events and the thread "Kestrave DistributedTask Thread" (256 KiB stack); a
    // thread that cannot be made is the assertion "success".
    static void Start(DistributedTask* task);
    // Hands the idle worker a function; a null function or a busy worker is an assertion
    // (false for the busy one).
    static bool Run(DistributedTask* task, DistributedTaskFunction function, void* argument);
    static void Wait(DistributedTask* task);
    static bool WaitFor(DistributedTask* task, uint32_t milliseconds);
    static bool TaskCycleIsComplete(const DistributedTask* task);
    // Ends the worker's thread and releases its record.
    static void Stop(DistributedTask* task);

    // The worker's record, for checks.
    Kestrave::Thread::ThreadRecord* Thread() const { return m_thread; }

private:
    static uint32_t ThreadMain(void* parameter);

    Kestrave::Thread::ThreadRecord* m_thread = nullptr;
    Kestrave::Lock::Event m_start;
    Kestrave::Lock::Event m_done;
    std::atomic<DistributedTaskFunction> m_function{nullptr};
    void* m_argument = nullptr;
};

struct DistributedTaskPool
{
    Kestrave::Lock::Mutex m_mutex;
    std::vector<DistributedTask*> m_idle; // a stack
    uint32_t m_inUse = 0;
    uint32_t m_capacity = 0;

    // Empty, capacity = the physical core count.
    static void Initialize(DistributedTaskPool* pool);
    // Up to `wanted` workers (idle ones first) into workers[]; the count handed out.
    static uint32_t Acquire(DistributedTaskPool* pool, uint32_t wanted, DistributedTask** workers);
    // Gives idle workers back; a busy one is the assertion "tasks[index]->TaskCycleIsComplete()".
    static void Release(DistributedTaskPool* pool, uint32_t count, DistributedTask** workers);
    // Stops and deletes every idle worker; workers still handed out are not touched.
    static void Destroy(DistributedTaskPool* pool);
};

void SFileSetDistributedTaskLimit(uint32_t count);
DistributedTaskPool* SFileGetDistributedTaskPool();
