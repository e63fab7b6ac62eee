// Threading: the watchdog thread, which reports threads whose heartbeats have stopped.
#include <unistd.h>

#include <atomic>

#include "System/Debug/Assert.h"
#include "System/Thread/ServiceThread.h"
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/Watchdog.h"

namespace System_Thread {
namespace {

using Kestrave::Thread::DeadlockHandler;

// Constant-initialised process-wide state.
std::atomic<DeadlockHandler> g_Handler{nullptr};
ServiceThread g_Service;

void CheckThread(ThreadRecord* thread, void* argument)
{
    const Kestrave::Time::Timestamp* now = static_cast<const Kestrave::Time::Timestamp*>(argument);
    int64_t timeout = thread->watchdogTimeout.load();
    if (timeout == 0)
        return;
    // With a time-out of 2000000000 ns, a heartbeat 1.9 s old passes and one exactly 2 s old is
    // reported. A heartbeat given after `now` was read makes the difference negative, which also
    // passes.
    if (*now - thread->heartbeat.load() < timeout)
        return;
    // Loaded once into a local, so a concurrent SetDeadlockHandler(nullptr) can't clear it between
    // the test and the call.
    if (DeadlockHandler handler = g_Handler.load())
        handler(thread, now);
    else
        KESTRAVE_ASSERT_FAILED("!\"deadlocked!\"", "");
}

uint32_t WatchdogLoop(void*)
{
    // The flag is read once per pass, so a stop takes effect only after the current walk and
    // sleep.
    while (g_Service.run.load()) {
        Kestrave::Time::Timestamp now = Kestrave::Time::Now();
        Kestrave::Thread::ForEachThread(&CheckThread, &now);
        usleep(250000);
    }
    return 0;
}

void StartWatchdog()
{
    StartServiceThread(&g_Service, &WatchdogLoop, "Kestrave Watchdog");
}

} // namespace

void StopWatchdog()
{
    StopServiceThread(&g_Service);
}

} // namespace System_Thread

namespace Kestrave::Thread {

using namespace System_Thread;

void SetWatchdogTimeout(ThreadRecord* thread, uint64_t nanoseconds)
{
    if (!thread)
        return;
    thread->watchdogTimeout.store(static_cast<int64_t>(nanoseconds));
    // The watchdog thread, if started, keeps running; CheckThread just skips this record.
    if (nanoseconds == 0)
        return;
    Heartbeat(thread);
    StartWatchdog();
}

void SetDeadlockHandler(DeadlockHandler handler)
{
    // A pass that has already loaded the previous handler may still be calling it after this
    // returns.
    g_Handler.store(handler);
}

} // namespace Kestrave::Thread
