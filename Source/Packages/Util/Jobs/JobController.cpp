// Job system: the controller's pools, the kind-to-pool map, submission and result processing.
#include "Packages/Util/Jobs/JobController.h"

#include <unistd.h>

#include <map>
#include <vector>

#include "Kestrave/Lock.h"
#include "Packages/Util/Jobs/JobsInternal.h"

namespace System_Jobs {

// Routes jobs to worker pools by kind and moves finished results on to the jobs that wait for
// them. Submit picks a pool and queues the job there; ProcessResults collects what the pools have
// finished, submits successors that became ready and then dispatches the pools, so it has to be
// called repeatedly for a graph to advance. The pool list and the kind map are shared state under
// m_mutex. At least one pool must be added before the first Submit.
struct JobControllerImpl
{
    std::vector<Kestrave::Jobs::WorkerPool*> m_Pools; // the pool identifier is the index
    std::map<int32_t, int32_t> m_KindToPool;
    Kestrave::Lock::Mutex m_mutex;
};

} // namespace System_Jobs

namespace Kestrave::Jobs {

using namespace System_Jobs;

namespace {

bool ValidPool(JobControllerImpl* impl, int32_t poolId)
{
    if (static_cast<int>(impl->m_Pools.size()) > poolId && poolId >= 0)
        return true;
    KESTRAVE_ASSERT_FAILED("static_cast<int>( m_pImpl->m_Pools.size() ) > poolId && poolId >= 0",
                           "");
    return false;
}

} // namespace

JobController::JobController() : m_pImpl(new JobControllerImpl()) {}

JobController::~JobController()
{
    JOBS_REQUIRE_IMPL();
    for (WorkerPool* pool : m_pImpl->m_Pools)
        delete pool;
    delete m_pImpl;
    m_pImpl = nullptr;
}

WorkerPool* JobController::CreateWorkerPool(int32_t threads)
{
    return new WorkerPool(threads);
}

int32_t JobController::AddPool(int32_t threads)
{
    JOBS_REQUIRE_IMPL(-1);
    Lock::AutoLock lock(m_pImpl->m_mutex);
    WorkerPool* pool = CreateWorkerPool(threads);
    if (!pool)
        return -1;
    // Pools are only appended until the destructor deletes them, so an identifier stays valid for
    // the controller's life.
    m_pImpl->m_Pools.push_back(pool);
    return static_cast<int32_t>(m_pImpl->m_Pools.size()) - 1;
}

// The identifier is stored unchecked, so a kind may be mapped before its pool is added; Submit
// checks it on use.
void JobController::SetPoolForKind(int32_t kind, int32_t poolId)
{
    JOBS_REQUIRE_IMPL();
    Lock::AutoLock lock(m_pImpl->m_mutex);
    m_pImpl->m_KindToPool[kind] = poolId;
}

bool JobController::Submit(RefPtr<Job>& job)
{
    JOBS_REQUIRE_IMPL(false);
    Lock::AutoLock lock(m_pImpl->m_mutex);
    if (m_pImpl->m_Pools.empty()) {
        KESTRAVE_ASSERT_FAILED("!m_pImpl->m_Pools.empty()", "");
        return false;
    }
    if (!job || !job->IsReady())
        return false;
    // A kind without a mapping goes to pool 0, the first one added.
    int32_t poolId = 0;
    auto mapped = m_pImpl->m_KindToPool.find(job->GetKind());
    if (mapped != m_pImpl->m_KindToPool.end())
        poolId = mapped->second;
    // A kind mapped to a pool that does not exist is refused rather than indexed.
    if (!ValidPool(m_pImpl, poolId))
        return false;
    m_pImpl->m_Pools[poolId]->Submit(job);
    return true;
}

// Returns true while at least one pool's Dispatch reports true.
bool JobController::ProcessResults()
{
    JOBS_REQUIRE_IMPL(false);
    Lock::AutoLock lock(m_pImpl->m_mutex);
    for (WorkerPool* pool : m_pImpl->m_Pools) {
        while (RefPtr<Job> result = pool->PopResult()) {
            RefPtr<Job> next = result->PassOutput();
            // A successor with two required inputs is not ready after the first result and is
            // submitted when the second arrives. Submit locks m_mutex again on this thread, so the
            // mutex has to allow nested locking.
            if (next && next->IsReady())
                Submit(next);
        }
    }
    bool busy = false;
    // The loop does not stop at the first busy pool, because each one needs its Dispatch call.
    for (WorkerPool* pool : m_pImpl->m_Pools)
        if (pool->Dispatch())
            busy = true;
    return busy;
}

uint32_t JobController::GetInFlightCount()
{
    JOBS_REQUIRE_IMPL(0);
    Lock::AutoLock lock(m_pImpl->m_mutex);
    uint32_t count = 0;
    for (WorkerPool* pool : m_pImpl->m_Pools)
        count += pool->GetInFlightCount();
    return count;
}

uint32_t JobController::GetInFlightCount(int32_t poolId)
{
    JOBS_REQUIRE_IMPL(0);
    Lock::AutoLock lock(m_pImpl->m_mutex);
    if (!ValidPool(m_pImpl, poolId))
        return 0;
    return m_pImpl->m_Pools[poolId]->GetInFlightCount();
}

void JobController::AbortAll()
{
    JOBS_REQUIRE_IMPL();
    Lock::AutoLock lock(m_pImpl->m_mutex);
    for (WorkerPool* pool : m_pImpl->m_Pools)
        pool->Abort();
}

void JobController::ResumeAll()
{
    JOBS_REQUIRE_IMPL();
    Lock::AutoLock lock(m_pImpl->m_mutex);
    for (WorkerPool* pool : m_pImpl->m_Pools)
        pool->Resume();
}

// Blocks the caller until no pool reports a running job, checking about every 10 ms. The pools are
// not resumed here; that takes a call to ResumeAll.
void JobController::AbortAndWait()
{
    JOBS_REQUIRE_IMPL();
    AbortAll();
    for (;;) {
        // The sleep comes before the lock is taken, and the lock ends with each pass, so other
        // threads can use the controller between checks.
        usleep(10000);
        Lock::AutoLock lock(m_pImpl->m_mutex);
        uint32_t running = 0;
        for (WorkerPool* pool : m_pImpl->m_Pools) {
            pool->Dispatch();
            running += pool->GetRunningCount();
        }
        if (running == 0)
            return;
    }
}

} // namespace Kestrave::Jobs
