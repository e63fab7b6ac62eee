// Recursive mutex, scope guard and try-locks across two threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Kestrave/Lock.h"
#include "Support/AssertRecorder.h"

namespace {

using Kestrave::Lock::Mutex;

// Runs MutexTryEnter on another thread and leaves the mutex again when it was taken.
bool TakenByOtherThread(Mutex* mutex)
{
    bool taken = false;
    // The try needs a thread of its own, because a recursive mutex would let its owner in again
    // and hide that it is busy.
    std::thread other([&] {
        Mutex* result = Kestrave::Lock::MutexTryEnter(mutex);
        taken = result == mutex;
        if (result)
            Kestrave::Lock::MutexLeave(result);
    });
    other.join();
    return taken;
}

TEST(Lock, MutexIsRecursiveAndBusyUntilFullyLeft)
{
    TestSupport::AssertRecorder recorder;
    Mutex mutex;
    Kestrave::Lock::MutexEnter(&mutex);
    Kestrave::Lock::MutexEnter(&mutex);
    // A successful try by the owner adds a third level, so three leaves are needed before another
    // thread can get in.
    EXPECT_EQ(Kestrave::Lock::MutexTryEnter(&mutex), &mutex);
    EXPECT_FALSE(TakenByOtherThread(&mutex));
    Kestrave::Lock::MutexLeave(&mutex);
    EXPECT_FALSE(TakenByOtherThread(&mutex));
    Kestrave::Lock::MutexLeave(&mutex);
    EXPECT_FALSE(TakenByOtherThread(&mutex));
    Kestrave::Lock::MutexLeave(&mutex);
    EXPECT_TRUE(TakenByOtherThread(&mutex));
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Lock, AutoLockHoldsForItsScope)
{
    Mutex mutex;
    {
        Kestrave::Lock::AutoLock lock(mutex);
        EXPECT_FALSE(TakenByOtherThread(&mutex));
        // Covers the constructor that takes a pointer and a second level on the same thread. Both
        // guards leave at the closing brace.
        Kestrave::Lock::AutoLock nested(&mutex);
        EXPECT_FALSE(TakenByOtherThread(&mutex));
    }
    EXPECT_TRUE(TakenByOtherThread(&mutex));
}

TEST(Lock, MutexExcludesOtherThreads)
{
    Mutex mutex;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                Kestrave::Lock::AutoLock lock(mutex);
                // The read and the write are separate steps; without the lock two threads could
                // read the same value and lose an addition. The full count is 4 x 20000 = 80000.
                counter = counter + 1;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);
}

// Holds a mutex on a thread of its own until told to let go.
class HeldElsewhere
{
public:
    HeldElsewhere()
        : m_Holder([this] {
              Kestrave::Lock::MutexEnter(&m_Mutex);
              Kestrave::Lock::EventSet(&m_Held);
              Kestrave::Lock::EventWait(&m_Release);
              Kestrave::Lock::MutexLeave(&m_Mutex);
          })
    {
        // Returns only once the holder thread owns the mutex, so a test's first try is certain to
        // find it busy.
        Kestrave::Lock::EventWait(&m_Held);
    }
    ~HeldElsewhere()
    {
        // Must come before the join: the holder sleeps on m_Release and would otherwise never end.
        Release();
        m_Holder.join();
    }
    void Release()
    {
        // A test may release early and the destructor releases again; the flag limits this to one
        // signal. It needs no lock as long as both calls come from the thread that owns the
        // object.
        if (!m_Released)
            Kestrave::Lock::EventSet(&m_Release);
        m_Released = true;
    }
    Mutex* Get() { return &m_Mutex; }

private:
    Mutex m_Mutex;
    Kestrave::Lock::Event m_Held;
    Kestrave::Lock::Event m_Release;
    bool m_Released = false;
    // Must stay the last member: members are initialised in order of declaration, and the new
    // thread uses the mutex and the events at once.
    std::thread m_Holder;
};

TEST(Lock, MutexTryEnterTimeoutOnBusyMutexGivesNull)
{
    HeldElsewhere held;
    EXPECT_EQ(Kestrave::Lock::MutexTryEnter(held.Get()), nullptr);
    EXPECT_EQ(Kestrave::Lock::MutexTryEnterTimeout(0, held.Get()), nullptr);
    EXPECT_EQ(Kestrave::Lock::MutexTryEnterTimeout(5, held.Get()), nullptr);
}

TEST(Lock, MutexTryEnterTimeoutTakesMutexOnceReleased)
{
    HeldElsewhere held;
    held.Release();
    // Release only signals the holder, which may still own the mutex at this point, so the try has
    // to be able to wait.
    Mutex* taken = Kestrave::Lock::MutexTryEnterTimeout(60000, held.Get());
    EXPECT_EQ(taken, held.Get());
    if (taken)
        Kestrave::Lock::MutexLeave(taken);
}

TEST(Lock, MutexTryEnterTimeoutOnFreeMutexTakesIt)
{
    Mutex mutex;
    EXPECT_EQ(Kestrave::Lock::MutexTryEnterTimeout(0, &mutex), &mutex);
    // This thread already owns the mutex, so the second try adds a level and two leaves must
    // follow.
    EXPECT_EQ(Kestrave::Lock::MutexTryEnterTimeout(1000, &mutex), &mutex);
    Kestrave::Lock::MutexLeave(&mutex);
    Kestrave::Lock::MutexLeave(&mutex);
    EXPECT_TRUE(TakenByOtherThread(&mutex));
}

TEST(Lock, LeavingMutexNotHeldIsAnAssertion)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer reports the misuse on its own (and fails the run): it is tested without.
    GTEST_SKIP();
#endif
    TestSupport::AssertRecorder recorder;
    Mutex mutex;
    Kestrave::Lock::MutexLeave(&mutex);
    EXPECT_TRUE(recorder.Saw("result == 0", ""));

    // Leaving a mutex that another thread holds fails the same way and does not release it.
    recorder.Clear();
    // This thread is the owner now. The mutex must still be busy after the other thread's failed
    // leave, and the last leave below gives it up properly.
    Kestrave::Lock::MutexEnter(&mutex);
    std::thread other([&] { Kestrave::Lock::MutexLeave(&mutex); });
    other.join();
    EXPECT_TRUE(recorder.Saw("result == 0", ""));
    EXPECT_FALSE(TakenByOtherThread(&mutex));
    Kestrave::Lock::MutexLeave(&mutex);
}

} // namespace
