// Watchdog: started on first use, reports a thread whose heartbeats stopped to the deadlock
// handler (or through the assertion without one) on every pass until it gives a heartbeat, and
// is stopped by the threading shutdown. Every case runs in a clean process, since the watchdog
// and its handler are process-wide.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "Support/AssertRecorder.h"
#include "System/Thread/Watchdog.h"
#include "ThreadServiceTestSupport.h"

namespace {

namespace Thread = Kestrave::Thread;
namespace Time = Kestrave::Time;
using Kestrave::Thread::ThreadRecord;
using ThreadServiceTest::CountThreadsNamed;
using ThreadServiceTest::Gate;
using ThreadServiceTest::kPatience;
using ThreadServiceTest::kPoll;
using ThreadServiceTest::WaitFor;

constexpr int64_t kMs = 1000000;
constexpr const char* kWatchdogName = "Kestrave Watchdog";

struct Report
{
    ThreadRecord* thread;
    Time::Timestamp now;
    Time::Timestamp heartbeat;
    int64_t timeout;
    std::string reporterName;
};

std::mutex g_ReportMutex;
std::vector<Report> g_Reports;

void RecordDeadlock(ThreadRecord* thread, const Time::Timestamp* now)
{
    std::lock_guard<std::mutex> lock(g_ReportMutex);
    g_Reports.push_back({thread, *now, thread->heartbeat.load(), thread->watchdogTimeout.load(),
                         Thread::GetName(nullptr)});
}

std::vector<Report> ReportsFor(const ThreadRecord* thread)
{
    std::lock_guard<std::mutex> lock(g_ReportMutex);
    std::vector<Report> reports;
    for (const Report& report : g_Reports)
        if (report.thread == thread)
            reports.push_back(report);
    return reports;
}

// A thread that asks for a watchdog time-out, then stops giving heartbeats until its gate
// opens; then it gives one, drops the time-out and ends.
struct Watched
{
    explicit Watched(int64_t t) : timeout(t) {}
    int64_t timeout;
    Gate gate;
    std::atomic<Time::Timestamp> armedAt{0};
};

uint32_t WatchedThread(void* parameter)
{
    auto* watched = static_cast<Watched*>(parameter);
    Thread::SetWatchdogTimeout(Thread::GetCurrentThread(), static_cast<uint64_t>(watched->timeout));
    watched->armedAt.store(Thread::GetCurrentThread()->heartbeat.load());
    watched->gate.Wait();
    Thread::Heartbeat(nullptr);
    Thread::SetWatchdogTimeout(Thread::GetCurrentThread(), 0);
    return 0;
}

// A thread that keeps giving heartbeats well inside its time-out until told to stop.
std::atomic<bool> g_StopHealthy{false};

uint32_t HealthyThread(void*)
{
    Thread::SetWatchdogTimeout(Thread::GetCurrentThread(), 3000 * kMs);
    while (!g_StopHealthy.load()) {
        Thread::Heartbeat(nullptr);
        usleep(5000);
    }
    return 0;
}

void ReportsOverdueThreadToHandler()
{
    CHILD_CHECK(CountThreadsNamed(kWatchdogName) == 0);
    Thread::SetDeadlockHandler(&RecordDeadlock);

    ThreadRecord* healthy = nullptr;
    CHILD_CHECK(Thread::Create(&HealthyThread, nullptr, &healthy, "Healthy", 0, 0));
    Watched watched{500 * kMs};
    ThreadRecord* thread = nullptr;
    CHILD_CHECK(Thread::Create(&WatchedThread, &watched, &thread, "Watched", 0, 0));
    CHILD_CHECK(WaitFor([&] { return watched.gate.waiting.load() == 1; }, kPatience, kPoll));
    CHILD_CHECK(CountThreadsNamed(kWatchdogName) == 1);

    CHILD_CHECK(WaitFor([&] { return ReportsFor(thread).size() >= 4; }, kPatience, kPoll));
    std::vector<Report> reports = ReportsFor(thread);
    CHILD_CHECK(reports.size() >= 4);
    // Not before the time-out; then once on every pass, a pass at least every 250 ms apart.
    CHILD_CHECK(reports[0].now - watched.armedAt.load() >= 500 * kMs);
    for (size_t i = 0; i < reports.size(); ++i) {
        CHILD_CHECK(reports[i].now - reports[i].heartbeat >= reports[i].timeout);
        CHILD_CHECK(reports[i].timeout == 500 * kMs);
        CHILD_CHECK(reports[i].reporterName == kWatchdogName);
        if (i > 0)
            CHILD_CHECK(reports[i].now - reports[i - 1].now >= 249 * kMs);
    }
    // The thread that gives heartbeats is never reported.
    CHILD_CHECK(ReportsFor(healthy).empty());

    // A heartbeat and no time-out end the reports (one pass may be under way).
    watched.gate.Open();
    CHILD_CHECK(Thread::Join(thread));
    size_t atStop = ReportsFor(thread).size();
    usleep(700000);
    CHILD_CHECK(ReportsFor(thread).size() <= atStop + 1);
    Thread::Release(thread);

    g_StopHealthy.store(true);
    CHILD_CHECK(Thread::Join(healthy));
    Thread::Release(healthy);

    // The threading shutdown stops and joins the watchdog.
    Thread::ShutdownThreading();
    CHILD_CHECK(CountThreadsNamed(kWatchdogName) == 0);
}

TEST(Watchdog, ReportsOverdueThreadToHandlerOnEveryPass)
{
    EXPECT_IN_CLEAN_PROCESS(ReportsOverdueThreadToHandler);
}

void AssertsWithoutHandler()
{
    TestSupport::AssertRecorder recorder;
    Watched watched{300 * kMs};
    ThreadRecord* thread = nullptr;
    CHILD_CHECK(Thread::Create(&WatchedThread, &watched, &thread, "Watched", 0, 0));
    CHILD_CHECK(WaitFor([&] { return recorder.Saw("!\"deadlocked!\"", ""); }, kPatience, kPoll));
    watched.gate.Open();
    CHILD_CHECK(Thread::Join(thread));
    Thread::Release(thread);
    Thread::ShutdownThreading();
}

TEST(Watchdog, OverdueThreadWithoutHandlerIsTheDeadlockAssertion)
{
    EXPECT_IN_CLEAN_PROCESS(AssertsWithoutHandler);
}

void ZeroTimeoutStartsNothing()
{
    ThreadRecord* self = nullptr;
    CHILD_CHECK(Thread::Create(
        [](void*) -> uint32_t {
            Thread::SetWatchdogTimeout(Thread::GetCurrentThread(), 0);
            Thread::SetWatchdogTimeout(nullptr, 1000);
            return 0;
        },
        nullptr, &self, "NoTimeout", 0, 0));
    CHILD_CHECK(Thread::Join(self));
    Thread::Release(self);
    CHILD_CHECK(CountThreadsNamed(kWatchdogName) == 0);
}

TEST(Watchdog, ZeroTimeoutOrNoRecordStartsNoWatchdog)
{
    EXPECT_IN_CLEAN_PROCESS(ZeroTimeoutStartsNothing);
}

} // namespace
