// Threading: the watchdog thread, which reports threads whose heartbeats have stopped.
#include <unistd.h>

#include <atomic>

#include "System/Debug/Assert.h"
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/Watchdog.h"

namespace System_Thread {
namespace {

using Kestrave::Thread::DeadlockHandler;

// Constant-initialised process-wide state.
std::atomic<bool> g_Run{false};
std::atomic<bool> g_Stopped{false};
std::atomic<bool> g_Started{false};
std::atomic<DeadlockHandler> g_Handler{nullptr};
// The watchdog's own handle, kept so that the threading shutdown can stop and join it.
std::atomic<ThreadRecord*> g_Thread{nullptr};

void CheckThread(ThreadRecord* thread, void* argument)
{
    const Kestrave::Time::Timestamp* now = static_cast<const Kestrave::Time::Timestamp*>(argument);
    int64_t timeout = thread->watchdogTimeout.load();
    if (timeout == 0)
        return;
    if (*now - thread->heartbeat.load() < timeout)
        return;
    if (DeadlockHandler handler = g_Handler.load())
        handler(thread, now);
    else
        KESTRAVE_ASSERT_FAILED("!\"deadlocked!\"", "");
}

uint32_t WatchdogLoop(void*)
{
    while (g_Run.load()) {
        Kestrave::Time::Timestamp now = Kestrave::Time::Now();
        Kestrave::Thread::ForEachThread(&CheckThread, &now);
        usleep(250000);
    }
    g_Stopped.store(true);
    return 0;
}

void StartWatchdog()
{
    bool expected = false;
    if (!g_Started.compare_exchange_strong(expected, true))
        return;
    g_Stopped.store(false);
    g_Run.store(true);
    ThreadRecord* thread = nullptr;
    if (!Kestrave::Thread::Create(&WatchdogLoop, nullptr, &thread, "Kestrave Watchdog", 0, 0)) {
        g_Run.store(false);
        g_Started.store(false);
        return;
    }
    g_Thread.store(thread);
}

} // namespace

void StopWatchdog()
{
    ThreadRecord* thread = g_Thread.exchange(nullptr);
    if (!thread)
        return;
    g_Run.store(false);
    // Shutting down from the watchdog itself (a handler that ends the process) cannot join it.
    if (Kestrave::Thread::GetCurrentThreadRecord() != thread)
        Kestrave::Thread::Join(thread);
    Kestrave::Thread::Release(thread);
    g_Started.store(false);
}

} // namespace System_Thread

namespace Kestrave::Thread {

using namespace System_Thread;

void SetWatchdogTimeout(ThreadRecord* thread, uint64_t nanoseconds)
{
    if (!thread)
        return;
    thread->watchdogTimeout.store(static_cast<int64_t>(nanoseconds));
    if (nanoseconds == 0)
        return;
    Heartbeat(thread);
    StartWatchdog();
}

void SetDeadlockHandler(DeadlockHandler handler)
{
    g_Handler.store(handler);
}

} // namespace Kestrave::Thread
