// Run-once gate from several threads, late callers and a function that calls its own gate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include "Kestrave/Lock.h"
#include "Support/AssertRecorder.h"

namespace {

struct OnceProbe
{
    // Counts the calls of the function; a plain int would be a data race if the gate let both
    // threads in.
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
};

void SlowInitialiser(void* argument)
{
    auto* probe = static_cast<OnceProbe*>(argument);
    probe->runs += 1;
    // Long enough that the other caller normally arrives while this one runs.
    usleep(20000);
    // Set as the last step, so a caller that comes back and reads false has returned before the
    // function was done.
    probe->finished = true;
}

TEST(Lock, CallOnceFromTwoThreadsRunsOnceAndBothReturnAfterIt)
{
    Kestrave::Lock::Once once;
    OnceProbe probe;
    // Releases both threads together, so that their calls are likely to overlap.
    std::latch start(2);
    bool finishedSeen[2] = {false, false};
    auto caller = [&](int index) {
        start.arrive_and_wait();
        Kestrave::Lock::CallOnce(&once, &SlowInitialiser, &probe);
        // Each thread writes its own element and the reads follow the joins, so a plain array is
        // enough.
        finishedSeen[index] = probe.finished.load();
    };
    std::thread a(caller, 0);
    std::thread b(caller, 1);
    a.join();
    b.join();
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_TRUE(finishedSeen[0]);
    EXPECT_TRUE(finishedSeen[1]);

    Kestrave::Lock::CallOnce(&once, &SlowInitialiser, &probe);
    EXPECT_EQ(probe.runs.load(), 1);
}

Kestrave::Lock::Once g_SelfCallingOnce;
int g_SelfCalls = 0;

void CallsItsOwnGate(void*)
{
    g_SelfCalls += 1;
    Kestrave::Lock::CallOnce(&g_SelfCallingOnce, &CallsItsOwnGate, nullptr);
}

TEST(Lock, CallOnceFromItsOwnFunctionIsAnAssertionNotAHang)
{
    TestSupport::AssertRecorder recorder;
    Kestrave::Lock::CallOnce(&g_SelfCallingOnce, &CallsItsOwnGate, nullptr);
    // The inner call reports the assertion and returns without running the function again, so the
    // outer run completes and done becomes 1.
    EXPECT_EQ(g_SelfCalls, 1);
    ASSERT_EQ(recorder.Count(), 1u);
    EXPECT_EQ(recorder.Assertions()[0].expression, "!reentered");
    EXPECT_EQ(g_SelfCallingOnce.done.load(), 1);
}

} // namespace
