// Job system: the controller owns the worker pools, maps each kind of job to a pool and moves
// finished jobs' outputs on to the jobs that wait for them.
//
// Results are collected and passed on by whichever thread calls ProcessResults; job outputs
// therefore move between threads only through the pools' result queues.
#pragma once

#include <cstdint>

#include "Kestrave/RefCounted.h"
#include "Packages/Util/Jobs/Job.h"
#include "Packages/Util/Jobs/WorkerPool.h"

namespace System_Jobs {
struct JobControllerImpl;
} // namespace System_Jobs

namespace Kestrave::Jobs {

class JobController
{
public:
    JobController();
    // Destroys every pool.
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // Makes the pools of AddPool.
    virtual WorkerPool* CreateWorkerPool(int32_t threads);

    // A new pool with that many threads; its identifier (the pools are numbered from 0).
    int32_t AddPool(int32_t threads);
    void SetPoolForKind(int32_t kind, int32_t poolId);
    // Hands a ready job to the pool of its kind (pool 0 for a kind never mapped); false for a
    // job that is not ready.
    bool Submit(RefPtr<Job>& job);
    // Collects every finished job, passes its output on, submits the jobs that became ready and
    // dispatches every pool; true while any pool has work.
    bool ProcessResults();
    uint32_t GetInFlightCount();
    uint32_t GetInFlightCount(int32_t poolId);
    void AbortAll();
    void ResumeAll();
    // AbortAll, then waits (checking every 10 ms) until no pool has a running job.
    void AbortAndWait();

protected:
    System_Jobs::JobControllerImpl* m_pImpl;
};

} // namespace Kestrave::Jobs
