// Job system: a worker pool runs ready jobs on a core thread pool of its own.
//
// Ready jobs wait in the pending queue until Dispatch starts them (at most m_numThreads at a
// time); finished jobs come back through the result queue, each holding the reference taken
// when it was started, until PopResult collects them. An aborted pool refuses new work and drops
// its results until it is resumed.
#pragma once

#include <cstdint>

#include "Kestrave/RefCounted.h"
#include "Packages/Util/Jobs/Job.h"
#include "System/Thread/Thread.h"

namespace System_Jobs {
struct WorkerPoolImpl;
} // namespace System_Jobs

namespace Kestrave::Jobs {

class WorkerPool
{
public:
    // A core thread pool of `threads` workers and that many at most (option word 1); fewer than
    // one thread counts as one.
    explicit WorkerPool(int32_t threads);
    // Destroys the thread pool (waiting for running jobs), drops the remaining results.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs the task on the pool's thread pool as a detached task; false when no worker took it.
    virtual bool RunTask(Thread::ThreadFunction task, void* parameter);

    // Queues a ready job ("pJob", "pJob->IsReady()" and "!m_pImpl->m_PoolAborted" are the
    // assertions of misuse). A cancelled job goes straight to the results, failed.
    void Submit(RefPtr<Job>& job);
    // Starts the job (inline or on a pool thread); false when aborted or no thread took it.
    bool TryRun(RefPtr<Job>& job);
    // The first finished job, its reference moved to the result; null when there is none or the
    // pool is aborted (the result is then dropped).
    RefPtr<Job> PopResult();
    // Starts pending jobs; true while the pool has work (in flight, pending or finished).
    bool Dispatch();
    // Jobs started and not yet finished.
    uint32_t GetRunningCount();
    uint32_t GetResultCount();
    // Jobs started or finished and not yet collected.
    uint32_t GetInFlightCount();
    // Drops the pending jobs and the results and refuses work until Resume.
    void Abort();
    void Resume();

protected:
    System_Jobs::WorkerPoolImpl* m_pImpl;
    int32_t m_numThreads;
};

} // namespace Kestrave::Jobs
