// Counting semaphores: counts, zero time-outs, waits across threads and waits that a signal
// handler interrupts.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "Kestrave/Lock.h"
#include "Support/AssertRecorder.h"

namespace {

using Kestrave::Lock::Semaphore;

TEST(Lock, SemaphoreCountsEverySignal)
{
    TestSupport::AssertRecorder recorder;
    Semaphore semaphore;
    // A new semaphore starts at zero, so both the immediate look and the 10 ms wait give null.
    EXPECT_EQ(Kestrave::Lock::SemaphoreWaitTimeout(0, &semaphore), nullptr);
    EXPECT_EQ(Kestrave::Lock::SemaphoreWaitTimeout(10, &semaphore), nullptr);
    Kestrave::Lock::SemaphoreSignal(&semaphore);
    Kestrave::Lock::SemaphoreSignal(&semaphore);
    Kestrave::Lock::SemaphoreSignal(&semaphore);
    // The count is 3 here. This wait and the next two take one each, and the fourth finds zero; an
    // event would have collapsed the three signals into one.
    Kestrave::Lock::SemaphoreWait(&semaphore);
    EXPECT_EQ(Kestrave::Lock::SemaphoreWaitTimeout(0, &semaphore), &semaphore);
    EXPECT_EQ(Kestrave::Lock::SemaphoreWaitTimeout(10, &semaphore), &semaphore);
    EXPECT_EQ(Kestrave::Lock::SemaphoreWaitTimeout(0, &semaphore), nullptr);
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Lock, SemaphoreHandsItemsBetweenThreads)
{
    Semaphore items;
    std::atomic<int> consumed{0};
    std::thread consumer([&] {
        for (int i = 0; i < 1000; ++i) {
            // Even rounds use the untimed wait and odd rounds the timed one. A time-out skips the
            // increment, so it shows up as a total below 1000.
            if (i % 2 == 0)
                Kestrave::Lock::SemaphoreWait(&items);
            else if (Kestrave::Lock::SemaphoreWaitTimeout(60000, &items) != &items)
                continue;
            ++consumed;
        }
    });
    for (int i = 0; i < 1000; ++i)
        Kestrave::Lock::SemaphoreSignal(&items);
    consumer.join();
    EXPECT_EQ(consumed.load(), 1000);
    EXPECT_EQ(Kestrave::Lock::SemaphoreWaitTimeout(0, &items), nullptr);
}

void IgnoreSignal(int) {}

// sem_wait is interrupted by any signal handler; the waits must carry on without an assertion.
TEST(Lock, SemaphoreWaitsRetryWhenInterrupted)
{
    TestSupport::AssertRecorder recorder;
    // The flags stay zero, without SA_RESTART, so an interrupted wait fails with EINTR instead of
    // being restarted by the system.
    struct sigaction action = {};
    struct sigaction previous;
    action.sa_handler = &IgnoreSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);

    Semaphore semaphore;
    // Tells the main thread which wait comes next: 1 for the untimed, 2 for the timed. It is set
    // just before the wait begins, so the first signals may arrive too early; twenty of them, 1 ms
    // apart, make a hit likely.
    std::atomic<int> stage{0};
    Semaphore* timedResult = nullptr;
    std::thread waiter([&] {
        stage = 1;
        Kestrave::Lock::SemaphoreWait(&semaphore);
        stage = 2;
        timedResult = Kestrave::Lock::SemaphoreWaitTimeout(60000, &semaphore);
    });
    // Round 1 interrupts the untimed wait and then releases it, which lets the waiter reach stage
    // 2; round 2 does the same to the timed wait.
    for (int expected = 1; expected <= 2; ++expected) {
        while (stage.load() < expected)
            usleep(1000);
        for (int i = 0; i < 20; ++i) {
            pthread_kill(waiter.native_handle(), SIGUSR1);
            usleep(1000);
        }
        Kestrave::Lock::SemaphoreSignal(&semaphore);
    }
    waiter.join();
    // Restored only after the join, when no more signals are sent to the waiter.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(timedResult, &semaphore);
    EXPECT_EQ(recorder.Count(), 0u);
    EXPECT_EQ(Kestrave::Lock::SemaphoreWaitTimeout(0, &semaphore), nullptr);
}

} // namespace
