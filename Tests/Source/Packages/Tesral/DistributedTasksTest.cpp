// The distributed-task pool: its capacity, workers running in parallel and reused, the
// assertions of misuse, the worker threads' names and their end at Destroy.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <set>
#include <string>

#include "Packages/Tesral/DistributedTasks.h"
#include "Support/AssertRecorder.h"
#include "Support/WaitFor.h"
#include "System/Hardware/Hardware.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kWorkerName = "Kestrave DistributedTask Thread";

// Counts the workers of all pools in the process by the name in the thread record. The kernel's
// name would not match, as it is cut to 15 bytes.
int WorkerThreads()
{
    int count = 0;
    Kestrave::Thread::ForEachThread(
        [](Kestrave::Thread::ThreadRecord* thread, void* argument) {
            if (std::string(Kestrave::Thread::GetName(thread)) == kWorkerName)
                ++*static_cast<int*>(argument);
        },
        &count);
    return count;
}

class DistributedTasks : public testing::Test
{
protected:
    void SetUp() override
    {
        DistributedTaskPool::Initialize(&m_pool);
        // Replaces the default, the number of physical processors, so that the counts in the tests
        // hold on any machine.
        m_pool.m_capacity = 4;
    }
    void TearDown() override
    {
        DistributedTaskPool::Destroy(&m_pool);
        // Worker threads may end some time after Destroy, so their count is polled. Waiting for
        // zero lets the next test start with none.
        EXPECT_TRUE(TestSupport::WaitFor([] { return WorkerThreads() == 0; }, 10s));
    }

    DistributedTaskPool m_pool;
};

// What a task saw of the thread it ran on.
struct Probe
{
    std::atomic<int> runs{0};
    std::string recordName;
    std::string kernelName;
};

// Runs on the worker. The strings are plain members, so the tests read them only after a Wait.
void Record(void* argument)
{
    Probe* probe = static_cast<Probe*>(argument);
    probe->recordName = Kestrave::Thread::GetName(Kestrave::Thread::GetCurrentThread());
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    probe->kernelName = name;
    ++probe->runs;
}

TEST_F(DistributedTasks, CapacityBoundsTheWorkersHandedOut)
{
    DistributedTask* workers[4] = {};
    EXPECT_EQ(DistributedTaskPool::Acquire(&m_pool, 0, workers), 0u);
    EXPECT_EQ(DistributedTaskPool::Acquire(&m_pool, 3, workers), 3u);
    // Acquire hands out what is left instead of waiting: with 3 of 4 out, a request for 2 gives 1,
    // and the full pool then gives 0.
    EXPECT_EQ(DistributedTaskPool::Acquire(&m_pool, 2, workers + 3), 1u);
    DistributedTask* none = nullptr;
    EXPECT_EQ(DistributedTaskPool::Acquire(&m_pool, 1, &none), 0u);
    EXPECT_EQ(m_pool.m_inUse, 4u);
    DistributedTaskPool::Release(&m_pool, 4, workers);
    EXPECT_EQ(m_pool.m_inUse, 0u);

    // A fresh pool shows the default capacity that SetUp replaces in m_pool.
    DistributedTaskPool library;
    DistributedTaskPool::Initialize(&library);
    EXPECT_EQ(library.m_capacity, Kestrave::Hardware::GetPhysicalProcessorCount());
    DistributedTaskPool::Destroy(&library);
}

TEST_F(DistributedTasks, WorkersRunTheirFunctionsAndAreReused)
{
    DistributedTask* workers[2] = {};
    ASSERT_EQ(DistributedTaskPool::Acquire(&m_pool, 2, workers), 2u);
    Probe probes[2];
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(DistributedTask::Run(workers[i], &Record, &probes[i]));
        // Each worker must finish before the next round, since Run on a busy worker is an
        // assertion.
        DistributedTask::Wait(workers[0]);
        EXPECT_TRUE(DistributedTask::WaitFor(workers[1], 10000));
        EXPECT_TRUE(DistributedTask::TaskCycleIsComplete(workers[0]));
    }
    for (const Probe& probe : probes) {
        EXPECT_EQ(probe.runs.load(), 3);
        // The record keeps the whole name, the kernel its first 15 bytes.
        EXPECT_EQ(probe.recordName, kWorkerName);
        EXPECT_EQ(probe.kernelName, std::string(kWorkerName).substr(0, 15));
    }
    // Compared as sets, because the pool may hand the same workers back in another order. The
    // unchanged thread count shows that Release keeps the threads alive for reuse.
    const std::set<DistributedTask*> first(workers, workers + 2);
    DistributedTaskPool::Release(&m_pool, 2, workers);
    EXPECT_EQ(WorkerThreads(), 2);
    DistributedTask* again[2] = {};
    ASSERT_EQ(DistributedTaskPool::Acquire(&m_pool, 2, again), 2u);
    EXPECT_EQ(std::set<DistributedTask*>(again, again + 2), first);
    EXPECT_EQ(WorkerThreads(), 2);
    DistributedTaskPool::Release(&m_pool, 2, again);
}

std::atomic<bool> s_release{false};

void Block(void*)
{
    while (!s_release.load())
        usleep(1000);
}

TEST_F(DistributedTasks, MisuseIsAnAssertion)
{
    DistributedTask* worker = nullptr;
    ASSERT_EQ(DistributedTaskPool::Acquire(&m_pool, 1, &worker), 1u);
    TestSupport::AssertRecorder recorder;
    EXPECT_FALSE(DistributedTask::Run(worker, nullptr, nullptr));
    EXPECT_TRUE(recorder.Saw("taskFn != NULL"));

    // Set again for repeated runs in one process, where the flag is still true from the last time.
    s_release = false;
    ASSERT_TRUE(DistributedTask::Run(worker, &Block, nullptr));
    EXPECT_FALSE(DistributedTask::Run(worker, &Block, nullptr));
    EXPECT_TRUE(recorder.Saw("!\"Distributed tasks cannot queue.\""));
    // Running out of time is a plain false, not an assertion; the count of 3 below confirms it.
    EXPECT_FALSE(DistributedTask::WaitFor(worker, 20));
    DistributedTaskPool::Release(&m_pool, 1, &worker);
    EXPECT_TRUE(recorder.Saw("tasks[index]->TaskCycleIsComplete()"));
    EXPECT_EQ(recorder.Count(), 3u);
    // Without this, Block loops for ever and Wait never returns. TearDown expects no worker to be
    // left, so the task has to be over by then.
    s_release = true;
    DistributedTask::Wait(worker);
}

TEST_F(DistributedTasks, DestroyEndsEveryIdleWorkerAndLeavesHandedOutOnes)
{
    DistributedTask* workers[3] = {};
    ASSERT_EQ(DistributedTaskPool::Acquire(&m_pool, 3, workers), 3u);
    DistributedTaskPool::Release(&m_pool, 2, workers);
    EXPECT_EQ(WorkerThreads(), 3);
    // Only the two released workers are idle, so one thread of three stays. TearDown destroys the
    // pool a second time, which ends the third after its release.
    DistributedTaskPool::Destroy(&m_pool);
    EXPECT_TRUE(TestSupport::WaitFor([] { return WorkerThreads() == 1; }, 10s));
    // The worker still out runs on; it ends once it is given back and the pool destroyed.
    Probe probe;
    ASSERT_TRUE(DistributedTask::Run(workers[2], &Record, &probe));
    DistributedTask::Wait(workers[2]);
    EXPECT_EQ(probe.runs.load(), 1);
    DistributedTaskPool::Release(&m_pool, 1, workers + 2);
}

} // namespace
