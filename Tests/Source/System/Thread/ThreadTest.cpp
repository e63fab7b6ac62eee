// Core threads: suspended start, joins, both orders of release, system names, threads the core
// did not create, cancellation of a blocked thread, and joins that return only once the system
// thread has ended (its thread-local values destroyed, a cancelled thread's unwinding done).
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Support/AssertRecorder.h"
#include "System/Thread/Thread.h"
#include "ThreadServiceTestSupport.h"

namespace {

using ThreadServiceTest::IsRegistered;
using ThreadServiceTest::kPatience;
using ThreadServiceTest::kPoll;
using ThreadServiceTest::WaitFor;

using Kestrave::Thread::ThreadRecord;

uint32_t CountCalls(void* parameter)
{
    static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
    return 42;
}

TEST(Thread, SuspendedThreadRunsOnlyAfterStart)
{
    TestSupport::AssertRecorder recorder;
    std::atomic<int> calls{0};
    ThreadRecord* thread = nullptr;
    ASSERT_TRUE(Kestrave::Thread::Create(&CountCalls, &calls, &thread, "Suspended",
                                         Kestrave::Thread::CREATE_SUSPENDED, 0));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->refCount.load(), 2);
    usleep(20000);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(thread->state.load(), Kestrave::Thread::STATE_SUSPENDED);

    EXPECT_TRUE(Kestrave::Thread::Start(thread));
    EXPECT_TRUE(Kestrave::Thread::Join(thread));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(thread->exitCode, 42);
    EXPECT_EQ(thread->state.load(), Kestrave::Thread::STATE_FINISHED);
    EXPECT_TRUE(Kestrave::Thread::Release(thread));
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Thread, JoinOfFinishedThreadRepeats)
{
    TestSupport::AssertRecorder recorder;
    std::atomic<int> calls{0};
    ThreadRecord* thread = nullptr;
    ASSERT_TRUE(Kestrave::Thread::Create(&CountCalls, &calls, &thread, nullptr, 0, 0));
    ASSERT_TRUE(WaitFor([&] { return thread->state.load() < 0; }, kPatience, kPoll));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Kestrave::Thread::Join(thread));
    // The system thread was joined once; joining it again answers from the record.
    EXPECT_TRUE(Kestrave::Thread::JoinPhysical(thread));
    EXPECT_TRUE(Kestrave::Thread::JoinPhysical(thread));
    EXPECT_TRUE(Kestrave::Thread::Join(nullptr));
    EXPECT_EQ(calls.load(), 1);
    // The last release must not detach the joined thread.
    EXPECT_TRUE(Kestrave::Thread::Release(thread));
    EXPECT_EQ(recorder.Count(), 0u);
}

std::atomic<bool> g_Proceed{false};

uint32_t WaitForProceed(void*)
{
    while (!g_Proceed.load())
        usleep(1000);
    return 0;
}

TEST(Thread, EitherReleaseOrderFreesTheRecord)
{
    TestSupport::AssertRecorder recorder;

    // The thread ends first; the creator's release frees the record.
    std::atomic<int> calls{0};
    ThreadRecord* first = nullptr;
    ASSERT_TRUE(Kestrave::Thread::Create(&CountCalls, &calls, &first, "First", 0, 0));
    EXPECT_TRUE(Kestrave::Thread::Join(first));
    EXPECT_EQ(first->refCount.load(), 1);
    EXPECT_TRUE(IsRegistered(first));
    Kestrave::Thread::Release(first);
    EXPECT_FALSE(IsRegistered(first));

    // The creator releases first; the thread frees the record when its function returns.
    g_Proceed = false;
    ThreadRecord* second = nullptr;
    ASSERT_TRUE(Kestrave::Thread::Create(&WaitForProceed, nullptr, &second, "Second", 0, 0));
    Kestrave::Thread::Release(second);
    EXPECT_TRUE(IsRegistered(second));
    g_Proceed = true;
    EXPECT_TRUE(WaitFor([&] { return !IsRegistered(second); }, kPatience, kPoll));
    EXPECT_EQ(recorder.Count(), 0u);
}

struct NameProbe
{
    std::string systemName;
    std::string recordName;
};

uint32_t ReadNames(void* parameter)
{
    auto* probe = static_cast<NameProbe*>(parameter);
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    probe->systemName = name;
    probe->recordName = Kestrave::Thread::GetName(nullptr);
    return 0;
}

TEST(Thread, SystemNameIsCutRecordKeepsFullName)
{
    TestSupport::AssertRecorder recorder;
    struct NameCase
    {
        const char* name;
        const char* systemName;
        const char* recordName;
    };
    const NameCase cases[] = {
        {nullptr, "KestraveCore Th", ""},
        {"", "KestraveCore Th", ""},
        {"Short", "Short", "Short"},
        {"Exactly15Bytes!", "Exactly15Bytes!", "Exactly15Bytes!"},
        {"Kestrave Housekeeper", "Kestrave Housek", "Kestrave Housekeeper"},
        // A two-byte sequence at bytes 15-16 is not split: the system name stops before it.
        {"ABCDEFGHIJKLMN\xC3\xA9z", "ABCDEFGHIJKLMN", "ABCDEFGHIJKLMN\xC3\xA9z"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.recordName);
        NameProbe probe;
        ThreadRecord* thread = nullptr;
        ASSERT_TRUE(Kestrave::Thread::Create(&ReadNames, &probe, &thread, c.name, 0, 0));
        EXPECT_STREQ(Kestrave::Thread::GetName(thread), c.recordName);
        EXPECT_TRUE(Kestrave::Thread::Join(thread));
        Kestrave::Thread::Release(thread);
        EXPECT_EQ(probe.systemName, c.systemName);
        EXPECT_EQ(probe.recordName, c.recordName);
    }
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Thread, ForeignThreadHasNoRecord)
{
    // Make sure the module is up, so the answer does not come from an unallocated slot.
    Kestrave::Thread::InitializeThreading();
    std::string name = "unset";
    ThreadRecord* current = reinterpret_cast<ThreadRecord*>(1);
    bool mainThread = true;
    std::thread foreign([&] {
        name = Kestrave::Thread::GetName(nullptr);
        current = Kestrave::Thread::GetCurrentThread();
        mainThread = Kestrave::Thread::IsMainThread();
        Kestrave::Thread::Heartbeat(nullptr); // nothing to do without a record
    });
    foreign.join();
    EXPECT_EQ(name, "");
    EXPECT_EQ(current, nullptr);
    EXPECT_FALSE(mainThread);
}

std::atomic<bool> g_Blocked{false};

uint32_t BlockForever(void*)
{
    g_Blocked = true;
    Kestrave::Thread::Sleep(3600 * 1000);
    return 1;
}

TEST(Thread, KillOfBlockedThreadLeavesNoRecord)
{
    TestSupport::AssertRecorder recorder;
    g_Blocked = false;
    ThreadRecord* thread = nullptr;
    ASSERT_TRUE(Kestrave::Thread::Create(&BlockForever, nullptr, &thread, "Blocked", 0, 0));
    ASSERT_TRUE(WaitFor([] { return g_Blocked.load(); }, kPatience, kPoll));

    EXPECT_TRUE(Kestrave::Thread::Kill(thread));
    EXPECT_EQ(thread->state.load(), Kestrave::Thread::STATE_FINISHED);
    // Wait for the system thread itself: by then the cancelled thread has dropped its reference.
    EXPECT_TRUE(Kestrave::Thread::JoinPhysical(thread));
    EXPECT_EQ(thread->refCount.load(), 1);
    Kestrave::Thread::Release(thread);
    EXPECT_FALSE(IsRegistered(thread));
    EXPECT_EQ(recorder.Count(), 0u);
}

// What a thread leaves behind as it ends: a thread-local value whose destructor is slow on purpose
// (it widens the window in which a join that returns early is caught) and then writes into the
// joiner's memory.
struct Aftermath
{
    bool block = false; // wait to be killed after leaving the value
    std::atomic<bool> left{false};
    std::atomic<bool> cleanedUp{false};
};

Kestrave::Thread::TLSSlot g_SlowSlot;

void SlowSlotDestructor(void* value)
{
    usleep(100000);
    static_cast<Aftermath*>(value)->cleanedUp.store(true);
}

uint32_t LeaveSlowThreadValue(void* parameter)
{
    auto* aftermath = static_cast<Aftermath*>(parameter);
    Kestrave::Thread::TLSSetValue(&g_SlowSlot, aftermath);
    aftermath->left.store(true);
    if (aftermath->block)
        Kestrave::Thread::Sleep(3600 * 1000);
    return 0;
}

// The caller frees what the thread's cleanup writes as soon as Join answers, as callers do: a
// thread whose function returned and a killed thread, each joined by several threads at once.
TEST(Thread, JoinReturnsOnlyOnceTheThreadHasEnded)
{
    TestSupport::AssertRecorder recorder;
    ASSERT_TRUE(Kestrave::Thread::TLSSlotAllocate(&g_SlowSlot, &SlowSlotDestructor));
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "returned");
        auto* aftermath = new Aftermath();
        aftermath->block = killed;
        ThreadRecord* thread = nullptr;
        ASSERT_TRUE(
            Kestrave::Thread::Create(&LeaveSlowThreadValue, aftermath, &thread, "Slow TLS", 0, 0));
        if (killed) {
            ASSERT_TRUE(WaitFor([&] { return aftermath->left.load(); }, kPatience, kPoll));
            EXPECT_TRUE(Kestrave::Thread::Kill(thread));
        }
        std::atomic<int> joinedEarly{0};
        std::vector<std::thread> joiners;
        for (int i = 0; i < 3; ++i)
            joiners.emplace_back([&] {
                if (!Kestrave::Thread::Join(thread) || !aftermath->cleanedUp.load())
                    joinedEarly.fetch_add(1);
            });
        for (std::thread& joiner : joiners)
            joiner.join();
        EXPECT_EQ(joinedEarly.load(), 0);
        EXPECT_TRUE(Kestrave::Thread::Join(thread)); // joined: true again at once
        Kestrave::Thread::Release(thread);
        delete aftermath;
    }
    Kestrave::Thread::TLSSlotFree(&g_SlowSlot);
    EXPECT_EQ(recorder.Count(), 0u);
}

} // namespace
