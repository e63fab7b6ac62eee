// Job system: the worker pool, its pending and result queues and the tasks that run jobs.
#include "Packages/Util/Jobs/WorkerPool.h"

#include <unistd.h>

#include <atomic>

#include "Packages/Util/Jobs/JobsInternal.h"
#include "Packages/Util/Jobs/ThreadSafeQueue.h"
#include "System/Debug/Assert.h"
#include "System/Thread/ThreadPool.h"

namespace System_Jobs {

using Kestrave::Jobs::Job;
using Kestrave::Jobs::RefPtr;

struct WorkerPoolImpl
{
    // Jobs started or finished and not yet collected. Changed on the controller's side only (start,
    // collection); atomic so that counts may be read from any thread.
    std::atomic<int32_t> m_NumInFlightJobs{0};
    std::atomic<bool> m_PoolAborted{false};
    Kestrave::Thread::ThreadPool* m_ThreadPool = nullptr;
    // Ready jobs waiting for a thread.
    Kestrave::Util::ThreadSafeQueue<RefPtr<Job>> m_PendingQueue;
    // Finished jobs, each holding the reference taken when it was started.
    Kestrave::Util::ThreadSafeQueue<Job*> m_ResultQueue;
};

namespace {

// What a pool thread needs to run one job.
struct JobTask
{
    Job* job; // holds one reference, handed on to the result queue
    Kestrave::Util::ThreadSafeQueue<Job*>* results;
};

uint32_t RunJobTask(void* parameter)
{
    JobTask* task = static_cast<JobTask*>(parameter);
    task->job->Execute();
    task->results->Push(task->job);
    usleep(0);
    delete task;
    return 0;
}

// Takes every finished result off the queue and drops it; each counts as collected.
void DropResults(WorkerPoolImpl* impl)
{
    Job* job = nullptr;
    while (impl->m_ResultQueue.TryPop(job)) {
        impl->m_NumInFlightJobs.fetch_sub(1);
        job->Release();
    }
}

} // namespace
} // namespace System_Jobs

namespace Kestrave::Jobs {

using namespace System_Jobs;

WorkerPool::WorkerPool(int32_t threads)
    : m_pImpl(new WorkerPoolImpl()), m_numThreads(threads < 1 ? 1 : threads)
{
    Thread::ThreadPoolCreate(&m_pImpl->m_ThreadPool, static_cast<uint32_t>(m_numThreads),
                             m_numThreads, false, 1);
}

WorkerPool::~WorkerPool()
{
    JOBS_REQUIRE_IMPL();
    if (m_pImpl->m_ThreadPool) {
        Thread::ThreadPoolDestroy(m_pImpl->m_ThreadPool);
        delete m_pImpl->m_ThreadPool;
    }
    DropResults(m_pImpl);
    delete m_pImpl;
    m_pImpl = nullptr;
}

bool WorkerPool::RunTask(Thread::ThreadFunction task, void* parameter)
{
    JOBS_REQUIRE_IMPL(false);
    if (!m_pImpl->m_ThreadPool)
        return false;
    return Thread::ThreadPoolRunDetached(m_pImpl->m_ThreadPool, task, parameter, 0, 0);
}

void WorkerPool::Submit(RefPtr<Job>& job)
{
    JOBS_REQUIRE_IMPL();
    Job* pJob = job.Get();
    if (!pJob) {
        KESTRAVE_ASSERT(pJob);
        return;
    }
    if (!pJob->IsReady()) {
        KESTRAVE_ASSERT(pJob->IsReady());
        return;
    }
    if (m_pImpl->m_PoolAborted.load()) {
        KESTRAVE_ASSERT_FAILED("!m_pImpl->m_PoolAborted", "");
        return;
    }
    if (!pJob->IsCancelled()) {
        m_pImpl->m_PendingQueue.Push(job);
        return;
    }
    // A cancelled job fails at once without a thread.
    pJob->AddRef();
    pJob->Execute();
    m_pImpl->m_NumInFlightJobs.fetch_add(1);
    m_pImpl->m_ResultQueue.Push(pJob);
}

bool WorkerPool::TryRun(RefPtr<Job>& job)
{
    JOBS_REQUIRE_IMPL(false);
    if (m_pImpl->m_PoolAborted.load() || !job)
        return false;
    JobTask* task = new JobTask{job.Get(), &m_pImpl->m_ResultQueue};
    job->AddRef();
    // Counted before the task can finish, so a result never outnumbers the jobs in flight.
    m_pImpl->m_NumInFlightJobs.fetch_add(1);
    if (job->RunsInline()) {
        RunJobTask(task);
        return true;
    }
    if (!RunTask(&RunJobTask, task)) {
        m_pImpl->m_NumInFlightJobs.fetch_sub(1);
        job->Release();
        delete task;
        return false;
    }
    return true;
}

RefPtr<Job> WorkerPool::PopResult()
{
    JOBS_REQUIRE_IMPL(RefPtr<Job>());
    Job* job = nullptr;
    if (!m_pImpl->m_ResultQueue.TryPop(job))
        return RefPtr<Job>();
    m_pImpl->m_NumInFlightJobs.fetch_sub(1);
    if (m_pImpl->m_PoolAborted.load()) {
        job->Release();
        return RefPtr<Job>();
    }
    RefPtr<Job> result(job); // takes a reference of its own ...
    job->Release();          // ... in place of the queue's
    return result;
}

bool WorkerPool::Dispatch()
{
    JOBS_REQUIRE_IMPL(false);
    if (m_pImpl->m_PoolAborted.load())
        DropResults(m_pImpl);
    for (int32_t round = 0; round < m_numThreads; ++round) {
        RefPtr<Job> job;
        {
            Lock::AutoLock lock(m_pImpl->m_PendingQueue.m_mutex);
            if (m_pImpl->m_PendingQueue.Empty())
                break;
            job = m_pImpl->m_PendingQueue.Front();
        }
        // Not started: the next round tries the same job again.
        if (TryRun(job))
            m_pImpl->m_PendingQueue.Pop();
    }
    return m_pImpl->m_NumInFlightJobs.load() != 0 || !m_pImpl->m_PendingQueue.Empty() ||
           !m_pImpl->m_ResultQueue.Empty();
}

uint32_t WorkerPool::GetRunningCount()
{
    JOBS_REQUIRE_IMPL(0);
    Lock::AutoLock lock(m_pImpl->m_ResultQueue.m_mutex);
    uint32_t inFlight = static_cast<uint32_t>(m_pImpl->m_NumInFlightJobs.load());
    size_t results = m_pImpl->m_ResultQueue.Size();
    if (!(inFlight >= results)) {
        KESTRAVE_ASSERT_FAILED("(uint)m_pImpl->m_NumInFlightJobs>=m_pImpl->m_ResultQueue.Size()",
                               "");
        return 0;
    }
    return inFlight - static_cast<uint32_t>(results);
}

uint32_t WorkerPool::GetResultCount()
{
    JOBS_REQUIRE_IMPL(0);
    return static_cast<uint32_t>(m_pImpl->m_ResultQueue.Size());
}

uint32_t WorkerPool::GetInFlightCount()
{
    JOBS_REQUIRE_IMPL(0);
    return static_cast<uint32_t>(m_pImpl->m_NumInFlightJobs.load());
}

void WorkerPool::Abort()
{
    JOBS_REQUIRE_IMPL();
    {
        Lock::AutoLock lock(m_pImpl->m_PendingQueue.m_mutex);
        m_pImpl->m_PendingQueue.Clear();
        m_pImpl->m_PoolAborted.store(true);
    }
    DropResults(m_pImpl);
}

void WorkerPool::Resume()
{
    JOBS_REQUIRE_IMPL();
    m_pImpl->m_PoolAborted.store(false);
}

} // namespace Kestrave::Jobs
