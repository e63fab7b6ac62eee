// Thread pools: the default pool made on first use and grown on demand, the bound on workers,
// suspended tasks, task records that behave as plain threads, shutdown, a task joining itself,
// the queue beyond the bound and its joiners, idle workers retiring, and the default pool under
// loads of many tasks.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "Support/AssertRecorder.h"
#include "System/Thread/ThreadPool.h"
#include "ThreadServiceTestSupport.h"

namespace {

namespace Thread = Kestrave::Thread;
using Kestrave::Thread::ThreadPool;
using Kestrave::Thread::ThreadRecord;
using ThreadServiceTest::CountThreadsNamed;
using ThreadServiceTest::Gate;
using ThreadServiceTest::IsRegistered;
using ThreadServiceTest::kPatience;
using ThreadServiceTest::kPoll;
using ThreadServiceTest::WaitFor;

// Used both to count worker threads by name and to check the name stored in a worker's own record.
constexpr const char* kWorkerName = "Kestrave Thread Pool Worker";

// What a task saw of itself while it ran.
struct TaskProbe
{
    // Null lets the task run straight through; otherwise it blocks here after noting who it is and
    // before it counts itself.
    Gate* gate = nullptr;
    std::atomic<int> calls{0};
    // Atomic, as are the two records below, because a test reads them while the task is still held
    // at its gate.
    std::atomic<pthread_t> systemThread{};
    std::atomic<ThreadRecord*> current{nullptr};
    std::atomic<ThreadRecord*> physical{nullptr};
    uint32_t result = 0;
};

// The order matters. Identity is stored before the gate, so once gate.waiting shows the task has
// arrived, a test may read the thread and both records. The call is counted after the gate, so
// calls stays 0 for as long as the task is held.
uint32_t ProbeTask(void* parameter)
{
    auto* probe = static_cast<TaskProbe*>(parameter);
    probe->systemThread.store(pthread_self());
    probe->current.store(Thread::GetCurrentThread());
    probe->physical.store(Thread::GetCurrentThreadRecord());
    if (probe->gate)
        probe->gate->Wait();
    probe->calls.fetch_add(1);
    return probe->result;
}

// The checks compare absolute worker counts (0, then 1, then 2), so this has to run where no other
// test has left pool workers behind.
void DefaultPoolGrowsOnDemand()
{
    CHILD_CHECK(CountThreadsNamed(kWorkerName) == 0);

    Gate gate;
    TaskProbe first, second;
    first.gate = second.gate = &gate;
    first.result = 7;
    second.result = 8;
    ThreadRecord* a = nullptr;
    ThreadRecord* b = nullptr;
    CHILD_CHECK(Thread::ThreadPoolRun(nullptr, &ProbeTask, &first, &a, 0, 0));
    // The default pool starts with one worker.
    CHILD_CHECK(CountThreadsNamed(kWorkerName) == 1);
    CHILD_CHECK(WaitFor([&] { return gate.waiting.load() == 1; }, kPatience, kPoll));

    // That worker is busy: a second task makes a second worker (the default pool has no bound).
    CHILD_CHECK(Thread::ThreadPoolRun(nullptr, &ProbeTask, &second, &b, 0, 0));
    CHILD_CHECK(CountThreadsNamed(kWorkerName) == 2);
    // Both tasks must have reached the gate before their stored threads and records are compared
    // below; until then those fields may still be empty.
    CHILD_CHECK(WaitFor([&] { return gate.waiting.load() == 2; }, kPatience, kPoll));
    CHILD_CHECK(!pthread_equal(first.systemThread.load(), second.systemThread.load()));

    // Inside a task the current thread is the task's own record, not the worker's.
    CHILD_CHECK(first.current.load() == a);
    CHILD_CHECK(second.current.load() == b);
    // GetCurrentThreadRecord gives the record of the worker that carries the task. It differs from
    // the task's record, yet both point to the same worker.
    CHILD_CHECK(first.physical.load() != a);
    CHILD_CHECK(first.physical.load() && first.physical.load()->worker == a->worker);

    gate.Open();
    CHILD_CHECK(Thread::Join(a));
    CHILD_CHECK(Thread::Join(b));
    // Different results, 7 and 8, show that each record received the exit code of its own task and
    // not its neighbour's.
    CHILD_CHECK(a->exitCode == 7 && b->exitCode == 8);
    CHILD_CHECK(first.calls.load() == 1 && second.calls.load() == 1);
    Thread::Release(a);
    Thread::Release(b);

    // Both workers go idle; a third task reuses one of them.
    TaskProbe third;
    ThreadRecord* c = nullptr;
    CHILD_CHECK(
        WaitFor([&] { return Thread::ThreadPoolRun(nullptr, &ProbeTask, &third, &c, 0, 0); },
                kPatience, kPoll));
    CHILD_CHECK(Thread::Join(c));
    Thread::Release(c);
    CHILD_CHECK(CountThreadsNamed(kWorkerName) == 2);
    // Either worker will do, because the order in which the first two went idle is not fixed.
    CHILD_CHECK(pthread_equal(third.systemThread.load(), first.systemThread.load()) ||
                pthread_equal(third.systemThread.load(), second.systemThread.load()));

    // The threading shutdown destroys the default pool and its workers.
    Thread::ShutdownThreading();
    CHILD_CHECK(CountThreadsNamed(kWorkerName) == 0);
}

TEST(ThreadPool, DefaultPoolMadeOnFirstUseGrowsOnDemand)
{
    EXPECT_IN_CLEAN_PROCESS(DefaultPoolGrowsOnDemand);
}

// Each task has its own gate so that A's worker can be freed while B still holds the other one.
// With a single free worker, the thread that must run the third task is known exactly.
TEST(ThreadPool, BoundRefusesUntilAWorkerIsIdle)
{
    TestSupport::AssertRecorder recorder;
    ThreadPool* pool = nullptr;
    // One worker at the start and at most two. In the other tests a bound of 0 means that the pool
    // may grow without this limit.
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 1, 2, false, 0));
    ASSERT_NE(pool, nullptr);

    Gate gateA, gateB;
    TaskProbe a, b, c;
    a.gate = &gateA;
    b.gate = &gateB;
    ThreadRecord* ra = nullptr;
    ThreadRecord* rb = nullptr;
    ThreadRecord* rc = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &a, &ra, 0, 0));
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &b, &rb, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return gateA.waiting.load() == 1 && gateB.waiting.load() == 1; },
                        kPatience, kPoll));

    // Two busy workers at a bound of two: refused, and no record is handed out.
    EXPECT_FALSE(Thread::ThreadPoolRun(pool, &ProbeTask, &c, &rc, 0, 0));
    EXPECT_EQ(rc, nullptr);
    EXPECT_FALSE(Thread::ThreadPoolRunDetached(pool, &ProbeTask, &c, 0, 0));
    // A refusal must not leave an extra worker behind, so the pool still has the two it is
    // allowed.
    EXPECT_EQ(pool->m_all.size(), 2u);

    // Once A's worker is idle again, the third task runs there.
    gateA.Open();
    EXPECT_TRUE(Thread::Join(ra));
    // Join can return before the worker is back on the idle list, and until then the pool still
    // refuses. The condition is itself the submission: a refused try starts nothing, and the first
    // accepted one ends the wait, which is why c.calls is exactly 1 below.
    ASSERT_TRUE(WaitFor([&] { return Thread::ThreadPoolRun(pool, &ProbeTask, &c, &rc, 0, 0); },
                        kPatience, kPoll));
    EXPECT_TRUE(Thread::Join(rc));
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_TRUE(pthread_equal(c.systemThread.load(), a.systemThread.load()));
    EXPECT_EQ(pool->m_all.size(), 2u);

    gateB.Open();
    EXPECT_TRUE(Thread::Join(rb));
    for (ThreadRecord* r : {ra, rb, rc})
        Thread::Release(r);
    Thread::ThreadPoolDestroy(pool);
    delete pool;
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(ThreadPool, LastIdleWorkerIsHandedOutFirst)
{
    TestSupport::AssertRecorder recorder;
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 3, 0, false, 0));
    ASSERT_EQ(pool->m_all.size(), 3u);
    // Tasks run one after another take the worker that went idle last: always the same one.
    TaskProbe first;
    ThreadRecord* task = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &first, &task, 0, 0));
    Thread::Join(task);
    Thread::Release(task);
    for (int i = 0; i < 5; ++i) {
        TaskProbe next;
        ASSERT_TRUE(WaitFor(
            [&] {
                // Workers put themselves back on m_idle from their own threads, so its size is
                // read under the pool's mutex.
                Kestrave::Lock::AutoLock lock(pool->m_mutex);
                // All three must be idle before the next run. If the worker just used were still
                // on its way back, another one would be handed out and the thread comparison would
                // fail.
                return pool->m_idle.size() == 3;
            },
            kPatience, kPoll));
        ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &next, &task, 0, 0));
        Thread::Join(task);
        Thread::Release(task);
        EXPECT_TRUE(pthread_equal(next.systemThread.load(), first.systemThread.load()));
    }
    EXPECT_EQ(pool->m_all.size(), 3u);
    Thread::ThreadPoolDestroy(pool);
    delete pool;
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(ThreadPool, SuspendedTaskWaitsForStart)
{
    TestSupport::AssertRecorder recorder;
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 1, 0, false, 0));
    TaskProbe probe;
    probe.result = 42;
    ThreadRecord* task = nullptr;
    ASSERT_TRUE(
        Thread::ThreadPoolRun(pool, &ProbeTask, &probe, &task, Thread::CREATE_SUSPENDED, 0));
    ASSERT_NE(task, nullptr);
    // One reference belongs to the caller, who got the record, and one to the worker that will run
    // it. Each is dropped separately.
    EXPECT_EQ(task->refCount.load(), 2);
    // Gives a task that wrongly ignores CREATE_SUSPENDED time to run and be noticed.
    usleep(30000);
    EXPECT_EQ(probe.calls.load(), 0);
    EXPECT_EQ(task->state.load(), Thread::STATE_SUSPENDED);

    EXPECT_TRUE(Thread::Start(task));
    EXPECT_TRUE(Thread::Join(task));
    EXPECT_EQ(probe.calls.load(), 1);
    EXPECT_EQ(task->exitCode, 42);
    EXPECT_EQ(task->state.load(), Thread::STATE_FINISHED);
    // A second Start of the finished task runs nothing.
    EXPECT_TRUE(Thread::Start(task));
    // Start answers true for a finished task as well, so the call count is what shows that nothing
    // ran again; the pause leaves time for a wrong second run.
    usleep(20000);
    EXPECT_EQ(probe.calls.load(), 1);
    Thread::Release(task);
    Thread::ThreadPoolDestroy(pool);
    delete pool;
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(ThreadPool, TaskRecordIsJoinedByEveryJoinerAndThenFreed)
{
    TestSupport::AssertRecorder recorder;
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 1, 0, false, 0));
    Gate gate;
    TaskProbe probe;
    probe.gate = &gate;
    ThreadRecord* task = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &probe, &task, 0, 0));
    // A pooled task has no system thread of its own, so its record keeps an empty thread id and an
    // empty name even while a worker runs it.
    EXPECT_EQ(task->threadId, pthread_t{});
    EXPECT_STREQ(Thread::GetName(task), "");

    // Three threads join the running task; all are released once it ends.
    std::atomic<int> joined{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < 3; ++i)
        joiners.emplace_back([&] {
            if (Thread::Join(task))
                joined.fetch_add(1);
        });
    ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }, kPatience, kPoll));
    // The task is held at its gate, so a joiner that came back during this pause would have
    // returned before the task ended.
    usleep(20000);
    EXPECT_EQ(joined.load(), 0);
    gate.Open();
    for (std::thread& joiner : joiners)
        joiner.join();
    EXPECT_EQ(joined.load(), 3);
    EXPECT_TRUE(Thread::Join(task)); // finished: at once

    // The worker has dropped its reference; the creator's release frees the record.
    ASSERT_TRUE(WaitFor([&] { return task->refCount.load() == 1; }, kPatience, kPoll));
    // The finished record stays registered while the creator holds its reference. The last Release
    // frees it, so after that the pointer must no longer be dereferenced.
    EXPECT_TRUE(IsRegistered(task));
    Thread::Release(task);
    EXPECT_FALSE(IsRegistered(task));

    // The worker is idle again and takes the next task, which a join after the worker has moved
    // on answers at once.
    TaskProbe next;
    ThreadRecord* second = nullptr;
    ASSERT_TRUE(
        WaitFor([&] { return Thread::ThreadPoolRun(pool, &ProbeTask, &next, &second, 0, 0); },
                kPatience, kPoll));
    EXPECT_TRUE(Thread::Join(second));
    EXPECT_EQ(next.calls.load(), 1);
    Thread::Release(second);
    Thread::ThreadPoolDestroy(pool);
    delete pool;
    EXPECT_EQ(recorder.Count(), 0u);
}

// The sleep comes before the count, so a destroy that returned without waiting would find fewer
// tasks counted than were submitted.
uint32_t SlowTask(void* parameter)
{
    usleep(50000);
    static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
    return 0;
}

TEST(ThreadPool, DestroyWaitsForRunningTasksThenRefuses)
{
    TestSupport::AssertRecorder recorder;
    // Counts are taken relative to this value, because workers of other pools in the same process
    // carry the same name.
    int workersBefore = CountThreadsNamed(kWorkerName);
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 2, 0, false, 0));
    EXPECT_EQ(CountThreadsNamed(kWorkerName), workersBefore + 2);
    std::atomic<int> finished{0};
    ASSERT_TRUE(Thread::ThreadPoolRunDetached(pool, &SlowTask, &finished, 0, 0));
    ASSERT_TRUE(Thread::ThreadPoolRunDetached(pool, &SlowTask, &finished, 0, 0));
    // Blocks until both running tasks have ended and the workers are gone. The pool object itself
    // remains, which is why its fields can be read and further runs refused below; delete is a
    // separate, last step.
    Thread::ThreadPoolDestroy(pool);
    EXPECT_EQ(finished.load(), 2);
    EXPECT_TRUE(pool->m_all.empty());
    EXPECT_EQ(pool->m_workerCount.load(), 0);

    TaskProbe probe;
    ThreadRecord* task = nullptr;
    EXPECT_FALSE(Thread::ThreadPoolRun(pool, &ProbeTask, &probe, &task, 0, 0));
    EXPECT_EQ(task, nullptr);
    EXPECT_FALSE(Thread::ThreadPoolRunDetached(pool, &ProbeTask, &probe, 0, 0));
    EXPECT_EQ(probe.calls.load(), 0);
    EXPECT_EQ(CountThreadsNamed(kWorkerName), workersBefore);
    delete pool;
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(ThreadPool, RefusedCreationAndNullFunction)
{
    // Starts as a non-null value so that the null found afterwards proves the failed call wrote
    // it. The task pointer below is set up the same way.
    ThreadPool* pool = reinterpret_cast<ThreadPool*>(1);
    // The fourth argument alone causes the refusal: the same call with false succeeds a few lines
    // down.
    EXPECT_FALSE(Thread::ThreadPoolCreate(&pool, 1, 0, true, 0));
    EXPECT_EQ(pool, nullptr);

    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 1, 0, false, 0));
    // A null function is never handed to a worker (it is the workers' order to stop).
    ThreadRecord* task = reinterpret_cast<ThreadRecord*>(1);
    EXPECT_FALSE(Thread::ThreadPoolRun(pool, nullptr, nullptr, &task, 0, 0));
    EXPECT_EQ(task, nullptr);
    TaskProbe probe;
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &probe, &task, 0, 0));
    EXPECT_TRUE(Thread::Join(task));
    EXPECT_EQ(probe.calls.load(), 1);
    Thread::Release(task);
    Thread::ThreadPoolDestroy(pool);
    delete pool;
}

TEST(ThreadPool, StartOfAWorkersOwnRecordIsAnAssertion)
{
    TestSupport::AssertRecorder recorder;
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 1, 0, false, 0));
    TaskProbe probe;
    ThreadRecord* task = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &probe, &task, 0, 0));
    Thread::Join(task);
    // The task noted the record of the worker beneath it, which is the one kind of record that
    // Start must not be given.
    ThreadRecord* physical = probe.physical.load();
    ASSERT_NE(physical, nullptr);
    EXPECT_STREQ(physical->name, kWorkerName);
    Thread::Start(physical);
    // This is the text of the asserted condition, so rewording that condition means changing this
    // string too.
    EXPECT_TRUE(recorder.Saw(
        "thread->worker == NULL || thread != System_Thread::WorkerPhysical(thread->worker)"));
    Thread::Release(task);
    Thread::ThreadPoolDestroy(pool);
    delete pool;
}

TEST(ThreadPool, OptionsReachPoolWorkersAndIdleRecords)
{
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 2, 0, false, 5));
    EXPECT_EQ(pool->options, 5u);
    // Waits for both workers to be idle, so that the new options have to reach idle records and
    // each worker's task is null when checked.
    ASSERT_TRUE(WaitFor(
        [&] {
            Kestrave::Lock::AutoLock lock(pool->m_mutex);
            return pool->m_idle.size() == 2;
        },
        kPatience, kPoll));
    const uint64_t options = 0x1234;
    Thread::ThreadPoolSetOptions(pool, &options);
    EXPECT_EQ(pool->options, options);
    // Setting the options changes the existing workers' own records as well as the pool's value,
    // which had been 5 from creation.
    for (System_Thread::Worker* worker : pool->m_all) {
        EXPECT_EQ(System_Thread::WorkerPhysical(worker)->options, options);
        EXPECT_EQ(System_Thread::WorkerTask(worker), nullptr);
    }
    Thread::ThreadPoolDestroy(pool);
    delete pool;
}

uint32_t CountTask(void* parameter)
{
    static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
    return 0;
}

TEST(ThreadPool, ManyTasksFromSeveralThreadsAllRun)
{
    TestSupport::AssertRecorder recorder;
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 1, 4, false, 0));
    // Lives on this stack while detached tasks write to it, so the test waits for all 400 (4
    // threads of 100 tasks each) before it goes on.
    std::atomic<int> ran{0};
    constexpr int kPerThread = 100;
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
        submitters.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                // At the bound the pool refuses; the caller tries again.
                while (!Thread::ThreadPoolRunDetached(pool, &CountTask, &ran, 0, 0))
                    usleep(100);
            }
        });
    for (std::thread& submitter : submitters)
        submitter.join();
    ASSERT_TRUE(WaitFor([&] { return ran.load() == 4 * kPerThread; }, kPatience, kPoll));
    EXPECT_LE(pool->m_all.size(), 4u);
    Thread::ThreadPoolDestroy(pool);
    delete pool;
    // Checked again after the destroy: a task run twice would have pushed the count past 400.
    EXPECT_EQ(ran.load(), 4 * kPerThread);
    EXPECT_EQ(recorder.Count(), 0u);
}

// Stores 1 if the join answered true and 2 if it answered false. 0 is left to mean that the task
// has not answered yet, so a waiting test can tell "false" from "not run".
uint32_t JoinSelfTask(void* parameter)
{
    static_cast<std::atomic<int>*>(parameter)->store(Thread::Join(Thread::GetCurrentThread()) ? 1
                                                                                              : 2);
    return 0;
}

void SelfJoinAnswersFalse()
{
    alarm(60); // a task that hangs fails the test instead of stalling it
    ThreadPool* pool = nullptr;
    CHILD_CHECK(Thread::ThreadPoolCreate(&pool, 1, 0, false, 0));
    // Null selects the default pool, so the same check covers that pool and one made by the
    // caller.
    for (ThreadPool* target : {static_cast<ThreadPool*>(nullptr), pool}) {
        std::atomic<int> answer{0};
        ThreadRecord* task = nullptr;
        CHILD_CHECK(Thread::ThreadPoolRun(target, &JoinSelfTask, &answer, &task, 0, 0));
        // Waiting for the answer before joining makes a task stuck in its own join show up as a
        // failed wait, instead of blocking this thread too.
        CHILD_CHECK(WaitFor([&] { return answer.load() != 0; }, kPatience, kPoll));
        CHILD_CHECK(answer.load() == 2);
        CHILD_CHECK(Thread::Join(task));
        Thread::Release(task);
    }
    Thread::ThreadPoolDestroy(pool);
    delete pool;
}

TEST(ThreadPool, TaskJoiningItselfGetsFalseAtOnce)
{
    EXPECT_IN_CLEAN_PROCESS(SelfJoinAnswersFalse);
}

// A task that runs another task on its own pool and joins it.
struct NestedProbe
{
    ThreadPool* pool = nullptr;
    TaskProbe inner;
    // Kept for comparing addresses. OuterTask releases its reference before the test looks at
    // this, so the record must not be read through it.
    std::atomic<ThreadRecord*> innerRecord{nullptr};
    std::atomic<int> selfJoin{0};
    std::atomic<bool> joined{false};
};

// Both helpers are called as plain functions and so run within this one task. The self-join must
// therefore recognise the inner task even when it runs on the thread of the outer task that joins
// it.
uint32_t InnerTask(void* parameter)
{
    auto* nested = static_cast<NestedProbe*>(parameter);
    JoinSelfTask(&nested->selfJoin);
    return ProbeTask(&nested->inner);
}

// Exit code 1 means the inner task was refused. The join's answer goes into joined instead, so
// exit code 0 alone does not prove that the join succeeded.
uint32_t OuterTask(void* parameter)
{
    auto* nested = static_cast<NestedProbe*>(parameter);
    ThreadRecord* inner = nullptr;
    if (!Thread::ThreadPoolRun(nested->pool, &InnerTask, nested, &inner, 0, 0))
        return 1;
    nested->innerRecord.store(inner);
    nested->joined.store(Thread::Join(inner));
    Thread::Release(inner);
    return 0;
}

TEST(ThreadPool, QueuedTasksRunOnTheNextFreeWorkerOrOnTheirJoiner)
{
    TestSupport::AssertRecorder recorder;
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 1, 1, false, 0));
    // With this set, a run at the bound is accepted and queued where it would otherwise be
    // refused. The bound of one worker makes it easy to force tasks into the queue.
    pool->m_queueBeyondBound = true;
    Gate gate;
    TaskProbe a;
    a.gate = &gate;
    ThreadRecord* ra = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &a, &ra, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 1; }, kPatience, kPoll));

    // The only worker is busy: B waits in the queue until its joiner runs it.
    TaskProbe b;
    b.result = 9;
    ThreadRecord* rb = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &b, &rb, 0, 0));
    usleep(20000);
    EXPECT_EQ(b.calls.load(), 0);
    EXPECT_TRUE(Thread::Join(rb));
    EXPECT_EQ(b.calls.load(), 1);
    EXPECT_EQ(rb->exitCode, 9);
    // B ran on the test's own thread inside Join, yet saw its own record as the current thread
    // while it did.
    EXPECT_TRUE(pthread_equal(b.systemThread.load(), pthread_self()));
    EXPECT_EQ(b.current.load(), rb);

    // A killed queued task never runs; a suspended one waits for Start; both others run on the
    // worker once it is free, in their order.
    TaskProbe c, d, e;
    ThreadRecord* rc = nullptr;
    ThreadRecord* rd = nullptr;
    ThreadRecord* re = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &c, &rc, Thread::CREATE_SUSPENDED, 0));
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &d, &rd, 0, 0));
    ASSERT_TRUE(Thread::ThreadPoolRun(pool, &ProbeTask, &e, &re, 0, 0));
    // Must happen while the gate still holds the worker, so that E is certain to be in the queue.
    // The kill answers true although it is also recorded as misuse, and the join that follows
    // returns without E having run.
    EXPECT_TRUE(Thread::Kill(re));
    EXPECT_TRUE(Thread::Join(re));
    EXPECT_TRUE(Thread::Start(rc));
    gate.Open();
    EXPECT_TRUE(Thread::Join(ra));
    // Waits on the counters rather than with Join, because joining a queued task would run it on
    // this thread and the checks below need C and D to have run on the worker.
    ASSERT_TRUE(
        WaitFor([&] { return c.calls.load() == 1 && d.calls.load() == 1; }, kPatience, kPoll));
    EXPECT_TRUE(pthread_equal(c.systemThread.load(), a.systemThread.load()));
    EXPECT_TRUE(pthread_equal(d.systemThread.load(), a.systemThread.load()));
    EXPECT_EQ(d.current.load(), rd);
    EXPECT_TRUE(Thread::Join(rc));
    EXPECT_TRUE(Thread::Join(rd));
    EXPECT_EQ(e.calls.load(), 0);
    for (ThreadRecord* r : {ra, rb, rc, rd, re})
        Thread::Release(r);
    EXPECT_EQ(recorder.Count(), 1u); // the kill of a pooled task is misuse

    // A task that joins a task queued behind it on its own, full pool runs that task itself
    // instead of waiting for ever; inside, the inner task is the current thread.
    NestedProbe nested;
    nested.pool = pool;
    ThreadRecord* outer = nullptr;
    ASSERT_TRUE(
        WaitFor([&] { return Thread::ThreadPoolRun(pool, &OuterTask, &nested, &outer, 0, 0); },
                kPatience, kPoll));
    EXPECT_TRUE(Thread::Join(outer));
    EXPECT_EQ(outer->exitCode, 0);
    EXPECT_TRUE(nested.joined.load());
    EXPECT_EQ(nested.inner.calls.load(), 1);
    EXPECT_EQ(nested.inner.current.load(), nested.innerRecord.load());
    EXPECT_EQ(nested.selfJoin.load(), 2);
    // The inner task got done without a second worker, so the bound of one held throughout.
    EXPECT_EQ(pool->m_all.size(), 1u);
    Thread::Release(outer);

    // The shutdown runs what is still queued.
    Gate last;
    TaskProbe f, g;
    f.gate = &last;
    ASSERT_TRUE(WaitFor([&] { return Thread::ThreadPoolRunDetached(pool, &ProbeTask, &f, 0, 0); },
                        kPatience, kPoll));
    ASSERT_TRUE(Thread::ThreadPoolRunDetached(pool, &ProbeTask, &g, 0, 0));
    // Destroy blocks until F ends, and F waits for the gate, so it needs its own thread while this
    // one opens the gate. Whichever happens first, both F and the queued G must have run.
    std::thread destroyer([&] { Thread::ThreadPoolDestroy(pool); });
    last.Open();
    destroyer.join();
    EXPECT_EQ(f.calls.load(), 1);
    EXPECT_EQ(g.calls.load(), 1);
    delete pool;
    EXPECT_EQ(recorder.Count(), 1u);
}

// Retiring workers leave m_all on their own while a test polls, hence the lock.
size_t WorkerCount(ThreadPool* pool)
{
    Kestrave::Lock::AutoLock lock(pool->m_mutex);
    return pool->m_all.size();
}

TEST(ThreadPool, IdleWorkersBeyondThoseAskedForRetire)
{
    TestSupport::AssertRecorder recorder;
    ThreadPool* one = nullptr;
    ThreadPool* two = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&one, 1, 0, false, 0));
    ASSERT_TRUE(Thread::ThreadPoolCreate(&two, 2, 0, false, 0));
    Gate gate;
    // Sized once and never grown: the probes hold atomics, which cannot be moved, and running
    // tasks keep pointers to the elements.
    std::vector<TaskProbe> probes(6);
    std::vector<ThreadRecord*> tasks(6, nullptr);
    for (size_t i = 0; i < probes.size(); ++i) {
        probes[i].gate = &gate;
        ASSERT_TRUE(
            Thread::ThreadPoolRun(i % 2 ? two : one, &ProbeTask, &probes[i], &tasks[i], 0, 0));
    }
    ASSERT_TRUE(WaitFor([&] { return gate.waiting.load() == 6; }, kPatience, kPoll));
    EXPECT_EQ(WorkerCount(one), 3u);
    EXPECT_EQ(WorkerCount(two), 3u);
    gate.Open();
    for (ThreadRecord* task : tasks) {
        EXPECT_TRUE(Thread::Join(task));
        Thread::Release(task);
    }
    // A few seconds without a task: each pool is back to the workers asked for at its creation.
    EXPECT_TRUE(WaitFor([&] { return WorkerCount(one) == 1 && WorkerCount(two) == 2; },
                        std::chrono::seconds(40), std::chrono::milliseconds(50)));
    // Those stay, and go on taking tasks.
    TaskProbe after;
    ThreadRecord* task = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolRun(one, &ProbeTask, &after, &task, 0, 0));
    EXPECT_TRUE(Thread::Join(task));
    EXPECT_EQ(after.calls.load(), 1);
    Thread::Release(task);
    EXPECT_EQ(WorkerCount(one), 1u);
    for (ThreadPool* pool : {one, two}) {
        Thread::ThreadPoolDestroy(pool);
        delete pool;
    }
    EXPECT_EQ(recorder.Count(), 0u);
}

// The process's threads, as the system counts them.
int ProcessThreads()
{
    // Stays -1 if the file cannot be opened or has no matching line. The sampled peak then remains
    // 0 and the check for a peak above 1 fails.
    int threads = -1;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "Threads: %d", &threads) == 1)
                break;
        std::fclose(status);
    }
    return threads;
}

int Processors()
{
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; falling back to 1 gives the tightest limits.
    return processors > 0 ? static_cast<int>(processors) : 1;
}

// Runs a load on the default pool while a thread samples the process's thread count; checks the
// peak, then that the idle workers retire.
template <typename Load> void CheckDefaultPoolUnderLoad(Load load)
{
    // If the load hangs, the alarm signal ends the process after 240 seconds.
    alarm(240);
    std::atomic<bool> stop{false};
    std::atomic<int> peak{0};
    std::thread sampler([&] {
        while (!stop.load()) {
            int threads = ProcessThreads();
            // The sampler is the sole writer of peak, so a separate load and store lose no update.
            if (threads > peak.load())
                peak.store(threads);
            usleep(200);
        }
    });
    load();
    stop.store(true);
    sampler.join();
    const int processors = Processors();
    if (peak.load() > 4 * processors + 16)
        std::fprintf(stderr, "peak of %d threads, %d processors\n", peak.load(), processors);
    CHILD_CHECK(peak.load() > 1);
    // The limits scale with the machine: with 8 processors the peak may reach 4 * 8 + 16 = 48
    // threads, and once idle workers have retired at most 8 + 16 = 24 may remain.
    CHILD_CHECK(peak.load() <= 4 * processors + 16);
    CHILD_CHECK(WaitFor([&] { return ProcessThreads() <= processors + 16; },
                        std::chrono::seconds(40), std::chrono::milliseconds(50)));
}

// Every task runs two more until the tree holds 8,191 tasks, none of them joined.
struct TreeNode
{
    std::atomic<int>* finished;
    int depth;
};

constexpr int kTreeDepth = 13;
// Depths 0 to 12 hold 1 + 2 + 4 + ... + 4096 = 8191 tasks.
constexpr int kTreeTasks = (1 << kTreeDepth) - 1;

// Each task owns its node and frees it at the end. A node at depth 11 still makes two children at
// depth 12, and those make none, since 12 + 1 is not below 13.
uint32_t TreeTask(void* parameter)
{
    auto* node = static_cast<TreeNode*>(parameter);
    if (node->depth + 1 < kTreeDepth)
        for (int child = 0; child < 2; ++child) {
            auto* next = new TreeNode{node->finished, node->depth + 1};
            // A refused task never runs, so its node is freed here. The total then stays short and
            // the wait for kTreeTasks fails.
            if (!Thread::ThreadPoolRunDetached(nullptr, &TreeTask, next, 0, 0))
                delete next;
        }
    // Comes before the delete because the counter is reached through the node. It is also the last
    // use of the counter, whose owner may return as soon as the total is reached.
    node->finished->fetch_add(1);
    delete node;
    return 0;
}

void SelfSpawningTasks()
{
    CheckDefaultPoolUnderLoad([] {
        std::atomic<int> finished{0};
        CHILD_CHECK(
            Thread::ThreadPoolRunDetached(nullptr, &TreeTask, new TreeNode{&finished, 0}, 0, 0));
        // Detached tasks leave no record to join, so the shared counter is the sign that the whole
        // tree has run.
        CHILD_CHECK(WaitFor([&] { return finished.load() == kTreeTasks; }, std::chrono::seconds(60),
                            std::chrono::milliseconds(5)));
    });
}

// The load is judged by the thread count of the whole process, so threads left by other tests
// would distort it.
TEST(ThreadPool, DefaultPoolBoundsSelfSpawningTasksAndRetiresItsWorkers)
{
    EXPECT_IN_CLEAN_PROCESS(SelfSpawningTasks);
}

void TasksJoiningInnerTasks()
{
    CheckDefaultPoolUnderLoad([] {
        constexpr int kOuter = 200;
        // Both vectors get their full size up front, so the addresses handed to the tasks stay
        // valid. The probes' pool stays null, which sends the inner tasks to the default pool as
        // well: 400 tasks in all.
        std::vector<NestedProbe> nested(kOuter);
        std::vector<ThreadRecord*> outer(kOuter, nullptr);
        for (int i = 0; i < kOuter; ++i)
            CHILD_CHECK(Thread::ThreadPoolRun(nullptr, &OuterTask, &nested[i], &outer[i], 0, 0));
        for (int i = 0; i < kOuter; ++i) {
            CHILD_CHECK(Thread::Join(outer[i]));
            CHILD_CHECK(outer[i] && outer[i]->exitCode == 0);
            Thread::Release(outer[i]);
            // OuterTask joins its inner task before it ends, so once the outer join has returned,
            // the inner results are final and can be read.
            CHILD_CHECK(nested[i].joined.load() && nested[i].inner.calls.load() == 1);
            CHILD_CHECK(nested[i].selfJoin.load() == 2);
        }
    });
}

TEST(ThreadPool, DefaultPoolBoundsTasksJoiningInnerTasksAndRetiresItsWorkers)
{
    EXPECT_IN_CLEAN_PROCESS(TasksJoiningInnerTasks);
}

} // namespace
