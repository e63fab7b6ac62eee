// Housekeeper: started on first use, runs a callback that returns 0 on every pass (about every
// 100 ms), honours a returned due time, takes up tasks added by other threads and by callbacks
// while it runs, and is stopped by the threading shutdown. Every case runs in a clean process:
// the housekeeper's tasks are process-wide and never removed.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "System/Thread/Watchdog.h"
#include "ThreadServiceTestSupport.h"

namespace {

namespace Thread = Kestrave::Thread;
namespace Time = Kestrave::Time;
using ThreadServiceTest::CountThreadsNamed;
using ThreadServiceTest::kPatience;
using ThreadServiceTest::kPoll;
using ThreadServiceTest::WaitFor;

constexpr int64_t kMs = 1000000;
constexpr const char* kHousekeeperName = "Kestrave Housekeeper";

// Call times of one task, and what it answers.
struct Task
{
    std::mutex mutex;
    std::vector<Time::Timestamp> calls;
    int64_t interval = 0; // 0: answer 0; else answer now + interval
    std::string threadName;
    std::string systemName;

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    std::vector<Time::Timestamp> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

Time::Timestamp RunTask(void* parameter)
{
    auto* task = static_cast<Task*>(parameter);
    Time::Timestamp now = Time::Now();
    std::lock_guard<std::mutex> lock(task->mutex);
    task->calls.push_back(now);
    task->threadName = Thread::GetName(nullptr);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    task->systemName = name;
    return task->interval == 0 ? 0 : now + task->interval;
}

void ZeroAnswerRunsEveryPass()
{
    CHILD_CHECK(CountThreadsNamed(kHousekeeperName) == 0);
    Task task;
    Thread::AddHousekeeperTask(&RunTask, &task);
    CHILD_CHECK(CountThreadsNamed(kHousekeeperName) == 1);
    CHILD_CHECK(WaitFor([&] { return task.Count() >= 6; }, kPatience, kPoll));
    std::vector<Time::Timestamp> calls = task.Calls();
    // With nothing due later, every pass sleeps the longest sleep, 100 ms.
    for (size_t i = 1; i < calls.size(); ++i)
        CHILD_CHECK(calls[i] - calls[i - 1] >= 99 * kMs);
    {
        std::lock_guard<std::mutex> lock(task.mutex);
        CHILD_CHECK(task.threadName == kHousekeeperName);
        CHILD_CHECK(task.systemName == "Kestrave Housek");
    }

    // The threading shutdown stops and joins the housekeeper: no call after it.
    Thread::ShutdownThreading();
    CHILD_CHECK(CountThreadsNamed(kHousekeeperName) == 0);
    size_t afterShutdown = task.Count();
    usleep(300000);
    CHILD_CHECK(task.Count() == afterShutdown);
}

TEST(Housekeeper, CallbackAnsweringZeroRunsOnEveryPass)
{
    EXPECT_IN_CLEAN_PROCESS(ZeroAnswerRunsEveryPass);
}

void ReturnedTimeIsNextDue()
{
    Task slow;
    slow.interval = 300 * kMs;
    Task fast;
    fast.interval = 30 * kMs;
    Thread::AddHousekeeperTask(&RunTask, &slow);
    Thread::AddHousekeeperTask(&RunTask, &fast);
    CHILD_CHECK(WaitFor([&] { return slow.Count() >= 4; }, kPatience, kPoll));
    std::vector<Time::Timestamp> slowCalls = slow.Calls();
    std::vector<Time::Timestamp> fastCalls = fast.Calls();
    for (size_t i = 1; i < slowCalls.size(); ++i)
        CHILD_CHECK(slowCalls[i] - slowCalls[i - 1] >= 300 * kMs);
    for (size_t i = 1; i < fastCalls.size(); ++i)
        CHILD_CHECK(fastCalls[i] - fastCalls[i - 1] >= 30 * kMs);
    // The fast task is not held to the slow one's times: it runs on passes in between.
    CHILD_CHECK(fastCalls.size() > slowCalls.size());
    Thread::ShutdownThreading();
}

TEST(Housekeeper, ReturnedTimeBecomesTheNextDueTime)
{
    EXPECT_IN_CLEAN_PROCESS(ReturnedTimeIsNextDue);
}

// Adds one further task from inside the housekeeper's walk, on its first call.
Task g_AddedByCallback;
std::atomic<bool> g_AddedOnce{false};

Time::Timestamp AddFromCallback(void*)
{
    if (!g_AddedOnce.exchange(true))
        Thread::AddHousekeeperTask(&RunTask, &g_AddedByCallback);
    return 0;
}

void TasksAddedWhileRunning()
{
    Task first;
    Thread::AddHousekeeperTask(&RunTask, &first);
    Thread::AddHousekeeperTask(&AddFromCallback, nullptr);
    CHILD_CHECK(WaitFor([&] { return first.Count() >= 1; }, kPatience, kPoll));

    // Four threads add tasks while the housekeeper walks the list.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<Task> tasks(kThreads * kPerThread);
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Thread::AddHousekeeperTask(&RunTask, &tasks[t * kPerThread + i]);
                if (i % 10 == 0)
                    usleep(1000);
            }
        });
    for (std::thread& adder : adders)
        adder.join();

    CHILD_CHECK(WaitFor(
        [&] {
            for (Task& task : tasks)
                if (task.Count() == 0)
                    return false;
            return g_AddedByCallback.Count() >= 1;
        },
        kPatience, kPoll));
    // The first task went on running throughout.
    size_t before = first.Count();
    CHILD_CHECK(WaitFor([&] { return first.Count() > before; }, kPatience, kPoll));
    Thread::ShutdownThreading();
}

TEST(Housekeeper, TasksAddedWhileItRunsAreTakenUp)
{
    EXPECT_IN_CLEAN_PROCESS(TasksAddedWhileRunning);
}

} // namespace
