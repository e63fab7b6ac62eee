// Job system: inputs and readiness, work orders and their checks, chains and diamonds that end
// with the expected output, failure flowing downstream as cancellation, pools per kind, inline
// jobs, aborting and resuming, and the assertions of misuse.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "Packages/Util/Jobs/JobController.h"
#include "Packages/Util/Jobs/WorkOrder.h"
#include "Packages/Util/Jobs/WorkerPool.h"
#include "Support/AssertRecorder.h"

namespace {

using Kestrave::Jobs::Job;
using Kestrave::Jobs::JobController;
using Kestrave::Jobs::JobData;
using Kestrave::Jobs::RefPtr;
using Kestrave::Jobs::WorkerPool;
using Kestrave::Jobs::WorkOrder;

// Carries one number between jobs. The tests use dynamic_cast to tell it from other JobData, such
// as the empty input that a failed job passes on.
struct IntData : JobData
{
    explicit IntData(int64_t v) : value(v) {}
    int64_t value;
};

// Sums its inputs (IntData) and a constant, times a factor; or fails when told to.
class SumJob : public Job
{
public:
    // The input count goes to Job unchecked, so limiting it to the allowed range is left to the
    // base class.
    SumJob(int32_t inputs, int64_t constant, int32_t kind = 0, int64_t factor = 1)
        : Job(inputs), m_constant(constant), m_kind(kind), m_factor(factor)
    {}

    // Returning false reports failure to the job system. The run is counted and the thread
    // recorded before the gate and the failure check, so a job that fails still shows that it ran.
    bool Run() override
    {
        runs.fetch_add(1);
        ranOn = pthread_self();
        // Holds the job in its running state until the test opens the gate, polling every half
        // millisecond. This lets a test look at the counts while jobs are known to be unfinished.
        if (gate)
            while (!gate->load())
                usleep(500);
        if (fail)
            return false;
        int64_t sum = m_constant;
        // Uses the count held by the base class, not the constructor's argument, which may have
        // been out of range.
        for (int32_t i = 0; i < m_numRequiredInputs; ++i) {
            auto* data = dynamic_cast<IntData*>(m_inputs[i].Get());
            // The cast gives null for an empty slot as well as for data of another type, and in
            // both cases the job fails instead of summing part of its inputs.
            if (!data)
                return false;
            sum += data->value;
        }
        m_output = new IntData(sum * m_factor);
        return true;
    }
    int32_t GetKind() override { return m_kind; }

    void SetInline() { m_runInline = true; }
    JobData* Input(int32_t i) const { return m_inputs[i].Get(); }
    // Gives -1 when the job holds no IntData, either because it didn't succeed or because its
    // output has moved on to a linked job. The expected sums in these tests are never negative, so
    // the two can't be confused.
    int64_t OutputValue() const
    {
        auto* data = dynamic_cast<IntData*>(GetOutput());
        return data ? data->value : -1;
    }

    // Atomic because workers add to it on their own threads while the test thread reads it.
    std::atomic<int> runs{0};
    // A plain field: the tests read it after the run has ended, not while a worker may be writing
    // it.
    pthread_t ranOn{};
    bool fail = false;
    // Borrowed, not owned. The flag must outlive the run of every job that points to it; null
    // means the job doesn't wait.
    std::atomic<bool>* gate = nullptr;

private:
    int64_t m_constant;
    int32_t m_kind;
    int64_t m_factor;
};

RefPtr<SumJob> MakeJob(int32_t inputs, int64_t constant, int32_t kind = 0, int64_t factor = 1)
{
    return RefPtr<SumJob>(new SumJob(inputs, constant, kind, factor));
}

// Makes a second handle to the same object, typed as the base class, so it adds a reference of its
// own. The tests that check reference counts include these handles.
RefPtr<Job> AsJob(const RefPtr<SumJob>& job)
{
    return RefPtr<Job>(job.Get());
}

// Processes results until nothing is left; gives up after a generous limit.
bool RunToEnd(JobController& controller)
{
    // ProcessResults returns false once nothing is pending or in flight. 200000 passes with a 100
    // microsecond sleep give at least 20 seconds before a stuck run is reported as a failure
    // rather than a hang.
    for (int i = 0; i < 200000; ++i) {
        if (!controller.ProcessResults())
            return true;
        usleep(100);
    }
    return false;
}

// A controller that keeps hold of the pools it makes, so tests can reach them.
class RecordingController : public JobController
{
public:
    // AddPool obtains its pools through this virtual method, which is how the tests get at them.
    // The recorded pointers are plain ones that this class never deletes, and they stand in the
    // order the pools were added.
    WorkerPool* CreateWorkerPool(int32_t threads) override
    {
        WorkerPool* pool = JobController::CreateWorkerPool(threads);
        pools.push_back(pool);
        return pool;
    }
    std::vector<WorkerPool*> pools;
};

TEST(Jobs, InputsReadinessAndClamping)
{
    // Records failed assertions so that the test can check them by the text of their expression.
    TestSupport::AssertRecorder recorder;
    // Five inputs are more than a job can have: the assertion fires and the count is cut to 4.
    RefPtr<SumJob> job = MakeJob(5, 0);
    EXPECT_TRUE(recorder.Saw("m_numRequiredInputs<=MAX_INPUTS", ""));
    EXPECT_EQ(job->GetNumRequiredInputs(), 4);

    RefPtr<SumJob> two = MakeJob(2, 0);
    EXPECT_FALSE(two->IsReady());
    RefPtr<JobData> a(new IntData(1));
    RefPtr<JobData> b(new IntData(2));
    two->SetInput(0, a.Get());
    // Two references: the handle a and the input slot.
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_TRUE(two->HasInput(0));
    EXPECT_FALSE(two->HasInput(1));
    EXPECT_FALSE(two->HasInput(2)); // beyond the required inputs
    EXPECT_FALSE(two->HasInput(-1));
    EXPECT_FALSE(two->IsReady());
    two->SetInput(1, b.Get());
    EXPECT_TRUE(two->IsReady());
    // Replacing an input drops the old data's reference.
    two->SetInput(0, b.Get());
    EXPECT_EQ(a->RefCount(), 1);
    // Three references: the handle b and both slots, as the same data may fill more than one.
    EXPECT_EQ(b->RefCount(), 3);
    two->SetInput(7, a.Get()); // no such slot: ignored
    EXPECT_EQ(a->RefCount(), 1);

    EXPECT_TRUE(MakeJob(0, 0)->IsReady());
    // A negative count becomes 0 without an assertion, which is why the recorder still holds just
    // the one from the first job.
    EXPECT_EQ(MakeJob(-3, 0)->GetNumRequiredInputs(), 0);
    EXPECT_EQ(recorder.Count(), 1u);
}

TEST(Jobs, SingleJobWithoutInputsRunsAtOnce)
{
    JobController controller;
    // AddPool returns the index of the new pool, counting from 0. SetPoolForKind and
    // GetInFlightCount take this number.
    ASSERT_EQ(controller.AddPool(2), 0);
    RefPtr<SumJob> job = MakeJob(0, 41);
    WorkOrder order;
    // AddJob likewise returns the job's index in the order, which is what AddLink and GetJob
    // expect.
    EXPECT_EQ(order.AddJob(AsJob(job)), 0);
    EXPECT_EQ(order.GetJob(0), AsJob(job));
    EXPECT_FALSE(order.GetJob(1));
    EXPECT_FALSE(order.GetJob(-1));
    ASSERT_TRUE(order.Submit(controller));
    ASSERT_TRUE(RunToEnd(controller));
    EXPECT_EQ(job->runs.load(), 1);
    EXPECT_FALSE(job->Failed());
    EXPECT_EQ(job->OutputValue(), 41);
    EXPECT_EQ(controller.GetInFlightCount(), 0u);
}

TEST(Jobs, LongChainEndsWithExpectedOutput)
{
    JobController controller;
    ASSERT_EQ(controller.AddPool(3), 0);
    ASSERT_EQ(controller.AddPool(2), 1);
    // Kind 1 goes to the second pool, while kind 0 has no mapping and falls to pool 0.
    controller.SetPoolForKind(1, 1);

    constexpr int kLength = 200;
    WorkOrder order;
    std::vector<RefPtr<SumJob>> jobs;
    jobs.push_back(MakeJob(0, 1));
    order.AddJob(AsJob(jobs.back()));
    for (int i = 1; i < kLength; ++i) {
        // Alternate kinds, so the chain crosses between the two pools.
        jobs.push_back(MakeJob(1, 1, i % 2));
        ASSERT_EQ(order.AddJob(AsJob(jobs.back())), i);
        // The arguments are the source job, the target job and the target's input slot.
        ASSERT_TRUE(order.AddLink(i - 1, i, 0));
    }
    ASSERT_TRUE(order.Validate());
    ASSERT_TRUE(order.Submit(controller));
    ASSERT_TRUE(RunToEnd(controller));
    for (const RefPtr<SumJob>& job : jobs) {
        EXPECT_EQ(job->runs.load(), 1);
        EXPECT_FALSE(job->Failed());
    }
    // The first job gives 1 and each later one adds 1 to its input, so job i ends with i + 1 and
    // the last with 200. A lost or repeated step would change the sum.
    EXPECT_EQ(jobs.back()->OutputValue(), kLength);
    // Outputs moved on: only the last job still holds one.
    EXPECT_EQ(jobs.front()->GetOutput(), nullptr);
    EXPECT_EQ(controller.GetInFlightCount(), 0u);
}

// A and B feed C, which feeds D: D = (a + b + c) * 2.
struct Diamond
{
    RefPtr<SumJob> a = MakeJob(0, 1);
    RefPtr<SumJob> b = MakeJob(0, 2);
    RefPtr<SumJob> c = MakeJob(2, 10);
    RefPtr<SumJob> d = MakeJob(1, 0, 0, 2);
    WorkOrder order;

    Diamond()
    {
        // The order of these calls fixes the indices used by the links: a is 0, b is 1, c is 2 and
        // d is 3.
        order.AddJob(AsJob(a));
        order.AddJob(AsJob(b));
        order.AddJob(AsJob(c));
        order.AddJob(AsJob(d));
        EXPECT_TRUE(order.AddLink(0, 2, 0));
        EXPECT_TRUE(order.AddLink(1, 2, 1));
        EXPECT_TRUE(order.AddLink(2, 3, 0));
    }
};

TEST(Jobs, DiamondEndsWithExpectedOutput)
{
    JobController controller;
    controller.AddPool(4);
    Diamond diamond;
    ASSERT_TRUE(diamond.order.Submit(controller));
    ASSERT_TRUE(RunToEnd(controller));
    // C sums 1 + 2 + 10 = 13 and D doubles it to 26.
    EXPECT_EQ(diamond.d->OutputValue(), (1 + 2 + 10) * 2);
    // C in particular must run once, when its second input arrives, and not once per input. The
    // list holds pointers, so no extra references are taken.
    for (auto* job : {&diamond.a, &diamond.b, &diamond.c, &diamond.d})
        EXPECT_EQ((*job)->runs.load(), 1);
}

TEST(Jobs, FailureFlowsDownstreamAsCancellation)
{
    JobController controller;
    controller.AddPool(2);
    Diamond diamond;
    // Set before Submit, since a worker may start the job as soon as it is dispatched.
    diamond.b->fail = true;
    ASSERT_TRUE(diamond.order.Submit(controller));
    ASSERT_TRUE(RunToEnd(controller));

    EXPECT_EQ(diamond.a->runs.load(), 1);
    EXPECT_FALSE(diamond.a->Failed());
    EXPECT_EQ(diamond.b->runs.load(), 1);
    EXPECT_TRUE(diamond.b->Failed());
    // C got A's output and an empty input from B; it and D finish failed without running.
    for (auto* job : {&diamond.c, &diamond.d}) {
        EXPECT_EQ((*job)->runs.load(), 0);
        EXPECT_TRUE((*job)->Failed());
        EXPECT_TRUE((*job)->IsCancelled());
    }
    EXPECT_NE(dynamic_cast<IntData*>(diamond.c->Input(0)), nullptr);
    // The slot is filled, but not with an IntData. A filled slot is what lets C count as ready and
    // be finished as cancelled; with a missing input it would wait for ever.
    ASSERT_NE(diamond.c->Input(1), nullptr);
    EXPECT_EQ(dynamic_cast<IntData*>(diamond.c->Input(1)), nullptr);
    EXPECT_EQ(diamond.d->GetOutput(), nullptr);
    EXPECT_EQ(controller.GetInFlightCount(), 0u);
}

TEST(Jobs, AddLinkRefusals)
{
    WorkOrder order;
    RefPtr<SumJob> a = MakeJob(0, 1);
    RefPtr<SumJob> b = MakeJob(2, 0);
    RefPtr<SumJob> c = MakeJob(1, 0);
    order.AddJob(AsJob(a));
    order.AddJob(AsJob(b));
    order.AddJob(AsJob(c));
    // An empty handle is refused with -1 and takes no index, so 3 is still an unknown job in the
    // table below.
    EXPECT_EQ(order.AddJob(RefPtr<Job>()), -1);
    RefPtr<JobData> direct(new IntData(5));
    // Fills slot 1 by hand before the links are tried, which the case of a directly set input
    // depends on.
    b->SetInput(1, direct.Get());

    ASSERT_TRUE(order.AddLink(0, 1, 0));
    struct Case
    {
        int32_t from, to, input;
        const char* why;
    };
    // The table relies on the link 0 to 1 made just above. The first row aims at a free slot and
    // is refused because job 0 already has a link: an output goes to one target at most.
    const Case refused[] = {
        {0, 2, 0, "a second link from the same job"},
        {2, 1, 0, "an input that is already linked"},
        {2, 1, 1, "an input that is set directly"},
        {2, 1, 2, "an input beyond the required ones"},
        {2, 1, -1, "a negative input"},
        {3, 1, 0, "an unknown source"},
        {2, 3, 0, "an unknown target"},
        {-1, 1, 0, "a negative source"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(order.AddLink(c.from, c.to, c.input));
    }
    // Slot 0 of job 2 was the target of the first refused link. That it can be linked now shows
    // that a refusal leaves nothing behind.
    EXPECT_TRUE(order.AddLink(1, 2, 0));
    EXPECT_TRUE(order.Validate());
}

TEST(Jobs, ValidateRefusesCyclesAndBadInputs)
{
    JobController controller;
    controller.AddPool(1);
    {
        // A feeds B and B feeds A.
        WorkOrder order;
        RefPtr<SumJob> a = MakeJob(1, 0);
        RefPtr<SumJob> b = MakeJob(1, 0);
        order.AddJob(AsJob(a));
        order.AddJob(AsJob(b));
        ASSERT_TRUE(order.AddLink(0, 1, 0));
        // AddLink looks at one link at a time and accepts the cycle. Every input is linked here,
        // so the cycle is the sole reason for Validate to refuse.
        ASSERT_TRUE(order.AddLink(1, 0, 0));
        EXPECT_FALSE(order.Validate());
        // Submit refuses such an order as a whole, and nothing of it reaches a pool.
        EXPECT_FALSE(order.Submit(controller));
        EXPECT_EQ(controller.GetInFlightCount(), 0u);
    }
    {
        // A job that feeds itself.
        WorkOrder order;
        order.AddJob(AsJob(MakeJob(1, 0)));
        ASSERT_TRUE(order.AddLink(0, 0, 0));
        EXPECT_FALSE(order.Validate());
    }
    {
        // A required input neither set nor linked.
        WorkOrder order;
        order.AddJob(AsJob(MakeJob(0, 0)));
        order.AddJob(AsJob(MakeJob(2, 0)));
        // Slot 0 is linked but slot 1 stays empty, so the second job could never become ready.
        ASSERT_TRUE(order.AddLink(0, 1, 0));
        EXPECT_FALSE(order.Validate());
    }
    {
        // An input both linked and set directly (set after the link was made).
        WorkOrder order;
        RefPtr<SumJob> b = MakeJob(1, 0);
        order.AddJob(AsJob(MakeJob(0, 0)));
        order.AddJob(AsJob(b));
        ASSERT_TRUE(order.AddLink(0, 1, 0));
        EXPECT_TRUE(order.Validate());
        RefPtr<JobData> data(new IntData(1));
        // AddLink can't catch this, since the slot was free when the link was made. Validate
        // therefore has to check the inputs again.
        b->SetInput(0, data.Get());
        EXPECT_FALSE(order.Validate());
    }
    EXPECT_TRUE(WorkOrder().Validate());
}

TEST(Jobs, KindsGoToTheirPoolsUnmappedToPoolZero)
{
    JobController controller;
    ASSERT_EQ(controller.AddPool(1), 0);
    ASSERT_EQ(controller.AddPool(1), 1);
    controller.SetPoolForKind(7, 1);
    std::atomic<bool> gate{false};
    RefPtr<SumJob> mapped = MakeJob(0, 1, 7);
    RefPtr<SumJob> unmapped = MakeJob(0, 1, 3);
    // Both jobs wait at the gate, so neither can finish between its dispatch and the checks of the
    // in-flight counts.
    mapped->gate = unmapped->gate = &gate;

    RefPtr<Job> job = AsJob(mapped);
    ASSERT_TRUE(controller.Submit(job));
    // Submit queues the job; a pool gets it during ProcessResults. The counts would mean nothing
    // without this call.
    controller.ProcessResults(); // dispatches
    EXPECT_EQ(controller.GetInFlightCount(1), 1u);
    EXPECT_EQ(controller.GetInFlightCount(0), 0u);
    job = AsJob(unmapped);
    ASSERT_TRUE(controller.Submit(job));
    controller.ProcessResults();
    EXPECT_EQ(controller.GetInFlightCount(0), 1u);
    EXPECT_EQ(controller.GetInFlightCount(), 2u);
    // Must come before RunToEnd, because the jobs can't end while the gate is closed.
    gate = true;
    ASSERT_TRUE(RunToEnd(controller));
    EXPECT_EQ(mapped->runs.load(), 1);
    EXPECT_EQ(unmapped->runs.load(), 1);

    // A job that is not ready is refused.
    RefPtr<Job> waiting = AsJob(MakeJob(1, 0));
    EXPECT_FALSE(controller.Submit(waiting));
}

TEST(Jobs, InlineJobRunsOnTheCallersThread)
{
    JobController controller;
    controller.AddPool(2);
    RefPtr<SumJob> inlined = MakeJob(0, 5);
    inlined->SetInline();
    RefPtr<SumJob> pooled = MakeJob(0, 6);
    RefPtr<Job> job = AsJob(inlined);
    ASSERT_TRUE(controller.Submit(job));
    job = AsJob(pooled);
    ASSERT_TRUE(controller.Submit(job));
    ASSERT_TRUE(RunToEnd(controller));
    // The inline job ran on this thread, the one that drives the controller, while the other went
    // to a pool thread.
    EXPECT_TRUE(pthread_equal(inlined->ranOn, pthread_self()));
    EXPECT_FALSE(pthread_equal(pooled->ranOn, pthread_self()));
    EXPECT_EQ(inlined->OutputValue(), 5);
    EXPECT_EQ(pooled->OutputValue(), 6);
}

TEST(Jobs, AbortRefusesWorkAndDropsResultsUntilResumed)
{
    TestSupport::AssertRecorder recorder;
    RecordingController controller;
    controller.AddPool(2);
    ASSERT_EQ(controller.pools.size(), 1u);
    WorkerPool* pool = controller.pools[0];

    // A finished result waits in the pool when the abort comes.
    RefPtr<SumJob> finished = MakeJob(0, 1);
    RefPtr<Job> job = AsJob(finished);
    // Given straight to the pool, past the controller, so the finished result stays there until
    // the abort.
    ASSERT_TRUE(pool->TryRun(job));
    for (int i = 0; i < 20000 && pool->GetResultCount() == 0; ++i)
        usleep(1000);
    ASSERT_EQ(pool->GetResultCount(), 1u);

    controller.AbortAll();
    EXPECT_EQ(pool->GetResultCount(), 0u);
    EXPECT_EQ(pool->GetInFlightCount(), 0u);
    RefPtr<SumJob> refused = MakeJob(0, 1);
    job = AsJob(refused);
    // After an abort TryRun refuses quietly by returning false, while Submit below treats the same
    // call as misuse and asserts.
    EXPECT_FALSE(pool->TryRun(job));
    EXPECT_FALSE(pool->PopResult());
    pool->Submit(job);
    EXPECT_TRUE(recorder.Saw("!m_pImpl->m_PoolAborted"));
    EXPECT_EQ(refused->runs.load(), 0);
    // The dropped result released its reference: only `finished` holds the job now.
    EXPECT_EQ(finished->GetRefCount(), 1);

    controller.ResumeAll();
    // The job refused earlier can be used again: the refusal neither ran it nor changed it.
    ASSERT_TRUE(pool->TryRun(job));
    RefPtr<Job> result;
    // The assignment inside the condition is intended. PopResult gives an empty handle while
    // nothing is finished, and the loop ends with the first real result, after 20 seconds at the
    // latest.
    for (int i = 0; i < 20000 && !(result = pool->PopResult()); ++i)
        usleep(1000);
    EXPECT_EQ(result, AsJob(refused));
    EXPECT_EQ(refused->runs.load(), 1);
    EXPECT_EQ(pool->GetInFlightCount(), 0u);
}

TEST(Jobs, AbortAndWaitReturnsOnceRunningJobsEnd)
{
    RecordingController controller;
    controller.AddPool(3);
    std::atomic<bool> gate{false};
    std::vector<RefPtr<SumJob>> jobs;
    for (int i = 0; i < 6; ++i) {
        jobs.push_back(MakeJob(0, i));
        jobs.back()->gate = &gate;
        RefPtr<Job> job = AsJob(jobs.back());
        ASSERT_TRUE(controller.Submit(job));
    }
    controller.ProcessResults(); // three start, three stay pending
    EXPECT_EQ(controller.pools[0]->GetRunningCount(), 3u);
    // AbortAndWait blocks until the running jobs end, and those wait at the gate, so another
    // thread has to open it. The 50 milliseconds give this thread time to enter the wait first.
    std::thread opener([&] {
        usleep(50000);
        gate = true;
    });
    controller.AbortAndWait();
    // A std::thread must be joined before it is destroyed, and this one uses gate by reference.
    opener.join();
    EXPECT_EQ(controller.pools[0]->GetRunningCount(), 0u);
    EXPECT_EQ(controller.GetInFlightCount(), 0u);
    int ran = 0;
    for (const RefPtr<SumJob>& job : jobs)
        ran += job->runs.load();
    EXPECT_EQ(ran, 3); // the pending ones were dropped
    controller.ResumeAll();
    // The pending jobs were dropped for good: resuming doesn't bring them back.
    EXPECT_FALSE(controller.ProcessResults());
}

// A pool whose thread pool can be made to refuse tasks.
class RefusingPool : public WorkerPool
{
public:
    using WorkerPool::WorkerPool;
    // Returning false stands for a thread pool that doesn't accept the task. Otherwise the call
    // goes to the real pool, so one test can cover both the refusal and the later start.
    bool RunTask(Kestrave::Thread::ThreadFunction task, void* parameter) override
    {
        if (refuse.load())
            return false;
        return WorkerPool::RunTask(task, parameter);
    }
    // Refuses from the start, so the first dispatch already fails until a test clears the flag.
    std::atomic<bool> refuse{true};
};

class RefusingController : public JobController
{
public:
    // Keeps a single pointer, so after a second AddPool just the newest pool could be reached
    // here.
    WorkerPool* CreateWorkerPool(int32_t threads) override
    {
        pool = new RefusingPool(threads);
        return pool;
    }
    RefusingPool* pool = nullptr;
};

TEST(Jobs, JobThatCannotStartStaysPending)
{
    RefusingController controller;
    controller.AddPool(2);
    RefPtr<SumJob> sum = MakeJob(0, 3);
    RefPtr<Job> job = AsJob(sum);
    ASSERT_TRUE(controller.Submit(job));
    // Returning true means there is still work to do. Five passes show that repeated failed starts
    // neither run the job nor lose it.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(controller.ProcessResults()); // pending work
    EXPECT_EQ(sum->runs.load(), 0);
    // A failed start must not leave the job counted as running or in flight; otherwise the counts
    // would never come back to 0.
    EXPECT_EQ(controller.pool->GetRunningCount(), 0u);
    EXPECT_EQ(controller.GetInFlightCount(), 0u);
    EXPECT_EQ(sum->GetRefCount(), 3); // sum, job and the pending queue

    controller.pool->refuse = false;
    ASSERT_TRUE(RunToEnd(controller));
    EXPECT_EQ(sum->runs.load(), 1);
    EXPECT_EQ(sum->OutputValue(), 3);
}

TEST(Jobs, ManyIndependentJobsAllRun)
{
    JobController controller;
    controller.AddPool(4);
    WorkOrder order;
    std::vector<RefPtr<SumJob>> jobs;
    // Far more jobs than the four threads, so most must wait for a free one. Each job has its own
    // constant, so an output that ended up with the wrong job would show.
    for (int i = 0; i < 300; ++i) {
        jobs.push_back(MakeJob(0, i));
        order.AddJob(AsJob(jobs.back()));
    }
    ASSERT_TRUE(order.Submit(controller));
    ASSERT_TRUE(RunToEnd(controller));
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(jobs[i]->runs.load(), 1);
        EXPECT_EQ(jobs[i]->OutputValue(), i);
    }
    EXPECT_EQ(controller.GetInFlightCount(), 0u);
}

TEST(Jobs, MisuseAssertions)
{
    TestSupport::AssertRecorder recorder;
    {
        // A controller without pools has nowhere to send work, so Submit asserts and returns
        // false.
        JobController empty;
        RefPtr<Job> job = AsJob(MakeJob(0, 0));
        EXPECT_FALSE(empty.Submit(job));
        EXPECT_TRUE(recorder.Saw("!m_pImpl->m_Pools.empty()"));
    }
    RecordingController controller;
    controller.AddPool(1);
    WorkerPool* pool = controller.pools[0];
    RefPtr<Job> none;
    pool->Submit(none);
    EXPECT_TRUE(recorder.Saw("pJob"));
    RefPtr<Job> waiting = AsJob(MakeJob(1, 0));
    pool->Submit(waiting);
    EXPECT_TRUE(recorder.Saw("pJob->IsReady()"));
    // An unknown pool index asserts and gives 0.
    EXPECT_EQ(controller.GetInFlightCount(5), 0u);
    EXPECT_TRUE(
        recorder.Saw("static_cast<int>( m_pImpl->m_Pools.size() ) > poolId && poolId >= 0"));
    // A kind mapped to a pool that does not exist is refused.
    controller.SetPoolForKind(9, 4);
    RefPtr<Job> lost = AsJob(MakeJob(0, 0, 9));
    // Drops the earlier assertions, so the count below belongs to this Submit alone.
    recorder.Clear();
    EXPECT_FALSE(controller.Submit(lost));
    EXPECT_EQ(recorder.Count(), 1u);
    // The refused job wasn't queued, so there is nothing left to process.
    EXPECT_FALSE(controller.ProcessResults());
}

} // namespace
