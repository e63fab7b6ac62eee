// Thread pools: the default pool made on first use and grown on demand, the bound on workers,
// suspended tasks, task records that behave as plain threads, and shutdown.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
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

constexpr const char* kWorkerName = "Kestrave Thread Pool Worker";

// What a task saw of itself while it ran.
struct TaskProbe
{
    Gate* gate = nullptr;
    std::atomic<int> calls{0};
    std::atomic<pthread_t> systemThread{};
    std::atomic<ThreadRecord*> current{nullptr};
    std::atomic<ThreadRecord*> physical{nullptr};
    uint32_t result = 0;
};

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
    CHILD_CHECK(WaitFor([&] { return gate.waiting.load() == 2; }, kPatience, kPoll));
    CHILD_CHECK(!pthread_equal(first.systemThread.load(), second.systemThread.load()));

    // Inside a task the current thread is the task's own record, not the worker's.
    CHILD_CHECK(first.current.load() == a);
    CHILD_CHECK(second.current.load() == b);
    CHILD_CHECK(first.physical.load() != a);
    CHILD_CHECK(first.physical.load() && first.physical.load()->worker == a->worker);

    gate.Open();
    CHILD_CHECK(Thread::Join(a));
    CHILD_CHECK(Thread::Join(b));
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

TEST(ThreadPool, BoundRefusesUntilAWorkerIsIdle)
{
    TestSupport::AssertRecorder recorder;
    ThreadPool* pool = nullptr;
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
    EXPECT_EQ(pool->m_all.size(), 2u);

    // Once A's worker is idle again, the third task runs there.
    gateA.Open();
    EXPECT_TRUE(Thread::Join(ra));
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
                Kestrave::Lock::AutoLock lock(pool->m_mutex);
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
    EXPECT_EQ(task->refCount.load(), 2);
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
    usleep(20000);
    EXPECT_EQ(joined.load(), 0);
    gate.Open();
    for (std::thread& joiner : joiners)
        joiner.join();
    EXPECT_EQ(joined.load(), 3);
    EXPECT_TRUE(Thread::Join(task)); // finished: at once

    // The worker has dropped its reference; the creator's release frees the record.
    ASSERT_TRUE(WaitFor([&] { return task->refCount.load() == 1; }, kPatience, kPoll));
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

uint32_t SlowTask(void* parameter)
{
    usleep(50000);
    static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
    return 0;
}

TEST(ThreadPool, DestroyWaitsForRunningTasksThenRefuses)
{
    TestSupport::AssertRecorder recorder;
    int workersBefore = CountThreadsNamed(kWorkerName);
    ThreadPool* pool = nullptr;
    ASSERT_TRUE(Thread::ThreadPoolCreate(&pool, 2, 0, false, 0));
    EXPECT_EQ(CountThreadsNamed(kWorkerName), workersBefore + 2);
    std::atomic<int> finished{0};
    ASSERT_TRUE(Thread::ThreadPoolRunDetached(pool, &SlowTask, &finished, 0, 0));
    ASSERT_TRUE(Thread::ThreadPoolRunDetached(pool, &SlowTask, &finished, 0, 0));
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
    ThreadPool* pool = reinterpret_cast<ThreadPool*>(1);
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
    ThreadRecord* physical = probe.physical.load();
    ASSERT_NE(physical, nullptr);
    EXPECT_STREQ(physical->name, kWorkerName);
    Thread::Start(physical);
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
    ASSERT_TRUE(WaitFor(
        [&] {
            Kestrave::Lock::AutoLock lock(pool->m_mutex);
            return pool->m_idle.size() == 2;
        },
        kPatience, kPoll));
    const uint64_t options = 0x1234;
    Thread::ThreadPoolSetOptions(pool, &options);
    EXPECT_EQ(pool->options, options);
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
    EXPECT_EQ(ran.load(), 4 * kPerThread);
    EXPECT_EQ(recorder.Count(), 0u);
}

} // namespace
