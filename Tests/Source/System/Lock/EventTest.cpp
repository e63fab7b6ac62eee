// Auto-reset events: kept and collapsed signals, one waiter per signal, zero time-outs, waits that
// survive signal handlers, identifiers and the unsupported reset.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "Kestrave/Lock.h"
#include "Support/AssertRecorder.h"

namespace {

using Kestrave::Lock::Event;

TEST(Lock, EventTwoSetsBeforeOneWaitReleaseExactlyOneWait)
{
    TestSupport::AssertRecorder recorder;
    Event event;
    Kestrave::Lock::EventSet(&event);
    Kestrave::Lock::EventSet(&event);
    Kestrave::Lock::EventWait(&event);
    // The wait above took the one kept signal and the second set added nothing to it, so both
    // time-outs expire. Expiry is an ordinary null result, not an assertion.
    EXPECT_EQ(Kestrave::Lock::EventWaitTimeout(0, &event), nullptr);
    EXPECT_EQ(Kestrave::Lock::EventWaitTimeout(10, &event), nullptr);
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Lock, EventZeroWaitLooksWithoutBlockingAndConsumes)
{
    Event event;
    EXPECT_EQ(Kestrave::Lock::EventWaitTimeout(0, &event), nullptr);
    Kestrave::Lock::EventSet(&event);
    EXPECT_EQ(Kestrave::Lock::EventWaitTimeout(0, &event), &event);
    EXPECT_EQ(Kestrave::Lock::EventWaitTimeout(0, &event), nullptr);
}

TEST(Lock, EventWakesWaiterOnAnotherThread)
{
    Event ping;
    Event pong;
    // A plain int is enough: the other thread alone writes it, and it is read here after the join.
    int rounds = 0;
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) {
            Kestrave::Lock::EventWait(&ping);
            ++rounds;
            Kestrave::Lock::EventSet(&pong);
        }
    });
    // The next ping is sent only after the pong for the last one, so no signal can collapse into
    // an earlier one. The long time-out keeps a lost wake-up from blocking this thread for good.
    for (int i = 0; i < 200; ++i) {
        Kestrave::Lock::EventSet(&ping);
        ASSERT_EQ(Kestrave::Lock::EventWaitTimeout(60000, &pong), &pong);
    }
    other.join();
    EXPECT_EQ(rounds, 200);
}

// Reads the count under the event's own mutex, so that a test can poll until its threads are
// really waiting instead of relying on a fixed sleep.
int32_t Waiters(Event* event)
{
    pthread_mutex_lock(&event->m_Event.mutex);
    int32_t waiters = event->m_Event.waiters;
    pthread_mutex_unlock(&event->m_Event.mutex);
    return waiters;
}

TEST(Lock, EventEachSignalReleasesOneWaiter)
{
    Event event;
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (Kestrave::Lock::EventWaitTimeout(60000, &event) == &event)
            ++released;
    };
    std::thread a(waiter);
    std::thread b(waiter);
    // Both threads must be counted before the first set. With no waiter yet, the two signals would
    // collapse into one and the second thread would sit out its 60 s time-out.
    while (Waiters(&event) < 2)
        usleep(1000);
    // Two signals in a row, before either waiter has run: both must be released.
    Kestrave::Lock::EventSet(&event);
    Kestrave::Lock::EventSet(&event);
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(Kestrave::Lock::EventWaitTimeout(0, &event), nullptr);
}

// The empty body is enough: having a handler at all keeps SIGUSR1 from ending the process, its
// default action.
void IgnoreSignal(int) {}

// Installs a SIGUSR1 handler without SA_RESTART for the scope, so that blocking calls see EINTR.
class InterruptingHandler
{
public:
    InterruptingHandler()
    {
        struct sigaction action = {};
        action.sa_handler = &IgnoreSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &m_Previous);
    }
    ~InterruptingHandler() { sigaction(SIGUSR1, &m_Previous, nullptr); }

private:
    struct sigaction m_Previous;
};

TEST(Lock, EventTimedWaitSurvivesSignalHandlers)
{
    TestSupport::AssertRecorder recorder;
    // Declared before the thread starts and destroyed after it is joined, so each SIGUSR1 below
    // meets this handler.
    InterruptingHandler handler;
    Event event;
    Event* result = nullptr;
    std::thread waiter([&] { result = Kestrave::Lock::EventWaitTimeout(60000, &event); });
    while (Waiters(&event) < 1)
        usleep(1000);
    // The event is still unset here, so an interrupted wait has to resume; returning early would
    // leave result null.
    for (int i = 0; i < 20; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        usleep(1000);
    }
    Kestrave::Lock::EventSet(&event);
    waiter.join();
    EXPECT_EQ(result, &event);
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Lock, EventIdentifiersCountUp)
{
    Event first;
    Event second;
    // Earlier tests in the same process may have made events, so only the lower bound and the step
    // between neighbours are fixed.
    EXPECT_GE(first.ident, 1);
    EXPECT_EQ(second.ident, first.ident + 1);
}

TEST(Lock, FirstEventAndSemaphoreOfProcessGetIdentifierOne)
{
    // The threadsafe style runs the child from a fresh start of the test program, so events made
    // by earlier tests do not count. The exit code is a bit mask: 1 for a wrong event identifier,
    // 2 for a wrong semaphore identifier, 3 for both. Code 0 also shows that the two kinds are
    // numbered separately.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Event event;
            Kestrave::Lock::Semaphore semaphore;
            int code = (event.ident == 1 ? 0 : 1) | (semaphore.ident == 1 ? 0 : 2);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Lock, EventResetIsUnsupportedAndKeepsTheSignal)
{
    TestSupport::AssertRecorder recorder;
    Event event;
    Kestrave::Lock::EventSet(&event);
    Kestrave::Lock::EventReset(&event);
    EXPECT_TRUE(recorder.Saw("!\"Unsupported\"", ""));
    // The reset only asserted, so the signal set before it is still there to be consumed.
    EXPECT_EQ(Kestrave::Lock::EventWaitTimeout(0, &event), &event);
}

TEST(Lock, EventDestroyedTwiceIsHarmless)
{
    TestSupport::AssertRecorder recorder;
    Event event;
    Kestrave::Lock::EventDestroy(&event);
    Kestrave::Lock::EventDestroy(&event);
    EXPECT_EQ(recorder.Count(), 0u);
}

} // namespace
