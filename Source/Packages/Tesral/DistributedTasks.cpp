// The distributed-task pool.
#include "Packages/Tesral/DistributedTasks.h"

#include <algorithm>

#include "Packages/Tesral/TesralGlobals.h"
#include "System/Debug/Assert.h"
#include "System/Hardware/Hardware.h"

namespace {

// Lends out worker threads that run one job at a time, and limits how many are out at once.
// Acquire reuses idle workers or starts new ones, Run hands over a function and sets the start
// event, Wait or WaitFor waits for the done event, and Release returns workers for reuse. The
// function pointer doubles as state: set while a job is pending or running, null when idle, and
// null at wake-up makes the thread exit.
constexpr int32_t kWorkerStackSize = 0x40000;

} // namespace

void DistributedTask::Start(DistributedTask* task)
{
    task->m_function.store(nullptr);
    task->m_argument = nullptr;
    // The fields are cleared first because the new thread may read them at once. Jobs must fit a
    // stack of 256 KiB.
    const bool success = Kestrave::Thread::Create(
        &ThreadMain, task, &task->m_thread, "Kestrave DistributedTask Thread", 0, kWorkerStackSize);
    if (!success)
        KESTRAVE_ASSERT_FAILED("success", "");
}

uint32_t DistributedTask::ThreadMain(void* parameter)
{
    DistributedTask* task = static_cast<DistributedTask*>(parameter);
    for (;;) {
        Kestrave::Lock::EventWait(&task->m_start);
        DistributedTaskFunction function = task->m_function.load();
        if (!function)
            return 0;
        function(task->m_argument);
        // The argument goes first: once the function is null, Run accepts a new job, whose
        // argument a later clear would wipe out.
        task->m_argument = nullptr;
        task->m_function.store(nullptr);
        Kestrave::Lock::EventSet(&task->m_done);
    }
}

bool DistributedTask::Run(DistributedTask* task, DistributedTaskFunction function, void* argument)
{
    if (!function) {
        KESTRAVE_ASSERT_FAILED("taskFn != NULL", "");
        return false;
    }
    if (task->m_function.load()) {
        KESTRAVE_ASSERT_FAILED("!\"Distributed tasks cannot queue.\"", "");
        return false;
    }
    task->m_argument = argument;
    task->m_function.store(function);
    Kestrave::Lock::EventSet(&task->m_start);
    return true;
}

void DistributedTask::Wait(DistributedTask* task)
{
    Kestrave::Lock::EventWait(&task->m_done);
}

// False cancels nothing; the job keeps running and still has to be waited for before Release.
bool DistributedTask::WaitFor(DistributedTask* task, uint32_t milliseconds)
{
    return Kestrave::Lock::EventWaitTimeout(milliseconds, &task->m_done) != nullptr;
}

// Does not block. It can turn true just before the done event is set.
bool DistributedTask::TaskCycleIsComplete(const DistributedTask* task)
{
    return task->m_function.load() == nullptr;
}

void DistributedTask::Stop(DistributedTask* task)
{
    task->m_function.store(nullptr);
    Kestrave::Lock::EventSet(&task->m_start);
    if (task->m_thread) {
        // A job already running finishes first; the thread then wakes to the null function and
        // returns.
        Kestrave::Thread::Join(task->m_thread);
        Kestrave::Thread::Release(task->m_thread);
        task->m_thread = nullptr;
    }
}

void DistributedTaskPool::Initialize(DistributedTaskPool* pool)
{
    pool->m_idle.clear();
    pool->m_inUse = 0;
    pool->m_capacity = Kestrave::Hardware::GetPhysicalProcessorCount();
}

uint32_t DistributedTaskPool::Acquire(DistributedTaskPool* pool, uint32_t wanted,
                                      DistributedTask** workers)
{
    if (wanted == 0)
        return 0;
    Kestrave::Lock::AutoLock lock(pool->m_mutex);
    // The limit can be lowered below the number in use, where a plain subtraction would wrap. With
    // capacity 8, 6 in use and 4 wanted, the caller gets 2.
    const uint32_t room = pool->m_capacity > pool->m_inUse ? pool->m_capacity - pool->m_inUse : 0;
    const uint32_t count = std::min(wanted, room);
    for (uint32_t index = 0; index < count; ++index) {
        if (!pool->m_idle.empty()) {
            workers[index] = pool->m_idle.back();
            pool->m_idle.pop_back();
        } else {
            workers[index] = new DistributedTask();
            DistributedTask::Start(workers[index]);
        }
    }
    pool->m_inUse += count;
    return count;
}

void DistributedTaskPool::Release(DistributedTaskPool* pool, uint32_t count,
                                  DistributedTask** tasks)
{
    Kestrave::Lock::AutoLock lock(pool->m_mutex);
    for (uint32_t index = 0; index < count; ++index) {
        if (!DistributedTask::TaskCycleIsComplete(tasks[index]))
            KESTRAVE_ASSERT_FAILED("tasks[index]->TaskCycleIsComplete()", "");
        pool->m_idle.push_back(tasks[index]);
    }
    pool->m_inUse -= std::min(count, pool->m_inUse);
}

void DistributedTaskPool::Destroy(DistributedTaskPool* pool)
{
    Kestrave::Lock::AutoLock lock(pool->m_mutex);
    // Only idle workers are stopped, so those still lent out must be released beforehand.
    for (DistributedTask* task : pool->m_idle) {
        DistributedTask::Stop(task);
        delete task;
    }
    pool->m_idle.clear();
    pool->m_idle.shrink_to_fit();
}

// Applies to later Acquire calls; workers already out or idle stay. With 0, Acquire hands out
// none.
void SFileSetDistributedTaskLimit(uint32_t count)
{
    DistributedTaskPool* pool = SFileGetDistributedTaskPool();
    Kestrave::Lock::AutoLock lock(pool->m_mutex);
    pool->m_capacity = count;
}

DistributedTaskPool* SFileGetDistributedTaskPool()
{
    return System_TSRGlobals::GetGlobals()->taskPool;
}
