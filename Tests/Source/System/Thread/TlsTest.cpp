// Thread-local storage slots: one value per thread made on first use and destroyed at the
// thread's end, removal from the slot table, and the destruction of a thread's values at
// shutdown. Every case runs on threads of its own, so the test thread's values stay untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Support/AssertRecorder.h"
#include "System/Thread/TLS.h"

namespace {

namespace Thread = Kestrave::Thread;

std::atomic<int> g_Constructed{0};
std::atomic<int> g_Destroyed{0};

void* MakeCounter(void* argument)
{
    g_Constructed.fetch_add(1);
    return new int(*static_cast<int*>(argument));
}

void DestroyCounter(void* value)
{
    g_Destroyed.fetch_add(1);
    delete static_cast<int*>(value);
}

Thread::TLSSlot g_PerThreadSlot;

TEST(Tls, OneValuePerThreadDestroyedAtThreadEnd)
{
    TestSupport::AssertRecorder recorder;
    g_Constructed = 0;
    g_Destroyed = 0;
    constexpr int kThreads = 4;
    std::atomic<int> sameValue{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &sameValue] {
            int argument = i;
            void* first =
                Thread::TLSGetOrCreate(&g_PerThreadSlot, &MakeCounter, &argument, &DestroyCounter);
            void* second =
                Thread::TLSGetOrCreate(&g_PerThreadSlot, &MakeCounter, &argument, &DestroyCounter);
            if (first && first == second && *static_cast<int*>(first) == i &&
                Thread::TLSGetValue(&g_PerThreadSlot) == first)
                sameValue.fetch_add(1);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(Thread::TLSSlotIsAllocated(&g_PerThreadSlot));
    EXPECT_EQ(sameValue.load(), kThreads);
    EXPECT_EQ(g_Constructed.load(), kThreads);
    EXPECT_EQ(g_Destroyed.load(), kThreads);
    EXPECT_EQ(recorder.Count(), 0u);
}

int g_Values[3];
std::atomic<int> g_SlotDestroyed[3];

template <int N> void CountSlotDestructor(void* value)
{
    if (value == &g_Values[N])
        g_SlotDestroyed[N].fetch_add(1);
}

TEST(Tls, FreeOfMiddleSlotKeepsTheOthersListed)
{
    TestSupport::AssertRecorder recorder;
    Thread::TLSSlot slots[3];
    ASSERT_TRUE(Thread::TLSSlotAllocate(&slots[0], &CountSlotDestructor<0>));
    ASSERT_TRUE(Thread::TLSSlotAllocate(&slots[1], &CountSlotDestructor<1>));
    ASSERT_TRUE(Thread::TLSSlotAllocate(&slots[2], &CountSlotDestructor<2>));
    for (auto& count : g_SlotDestroyed)
        count = 0;

    std::thread([&] {
        for (int i = 0; i < 3; ++i)
            Thread::TLSSetValue(&slots[i], &g_Values[i]);
        Thread::TLSSlotFree(&slots[1]);
        EXPECT_FALSE(Thread::TLSSlotIsAllocated(&slots[1]));
        // The shutdown pass reaches exactly the slots still listed.
        Thread::TLSDestroyThreadValues();
    }).join();
    EXPECT_EQ(g_SlotDestroyed[0].load(), 1);
    EXPECT_EQ(g_SlotDestroyed[1].load(), 0);
    EXPECT_EQ(g_SlotDestroyed[2].load(), 1);
    EXPECT_EQ(recorder.Count(), 0u);

    // A freed slot is no longer usable.
    Thread::TLSSlotFree(&slots[1]);
    EXPECT_EQ(Thread::TLSGetValue(&slots[1]), nullptr);
    EXPECT_EQ(recorder.Count(), 2u);
    EXPECT_TRUE(recorder.Saw("Kestrave::Thread::TLSSlotIsAllocated(slot)", ""));

    Thread::TLSSlotFree(&slots[0]);
    Thread::TLSSlotFree(&slots[2]);
    EXPECT_EQ(recorder.Count(), 2u);
}

Thread::TLSSlot g_ClearedSlot;

TEST(Tls, DestroyThreadValuesClearsValues)
{
    TestSupport::AssertRecorder recorder;
    g_Constructed = 0;
    g_Destroyed = 0;
    void* afterDestroy = reinterpret_cast<void*>(1);
    std::thread([&] {
        int argument = 7;
        Thread::TLSGetOrCreate(&g_ClearedSlot, &MakeCounter, &argument, &DestroyCounter);
        Thread::TLSDestroyThreadValues();
        afterDestroy = Thread::TLSGetValue(&g_ClearedSlot);
        // A second pass finds nothing left to destroy.
        Thread::TLSDestroyThreadValues();
    }).join();
    EXPECT_EQ(afterDestroy, nullptr);
    EXPECT_EQ(g_Constructed.load(), 1);
    // Once by the shutdown pass, not again when the thread ended.
    EXPECT_EQ(g_Destroyed.load(), 1);

    // A value made again after the pass is the thread's own and goes at its end.
    std::thread([&] {
        int argument = 8;
        Thread::TLSGetOrCreate(&g_ClearedSlot, &MakeCounter, &argument, &DestroyCounter);
        Thread::TLSDestroyValue(&g_ClearedSlot);
        afterDestroy = Thread::TLSGetValue(&g_ClearedSlot);
        Thread::TLSGetOrCreate(&g_ClearedSlot, &MakeCounter, &argument, &DestroyCounter);
    }).join();
    EXPECT_EQ(afterDestroy, nullptr);
    EXPECT_EQ(g_Constructed.load(), 3);
    EXPECT_EQ(g_Destroyed.load(), 3);
    EXPECT_EQ(recorder.Count(), 0u);
}

} // namespace
