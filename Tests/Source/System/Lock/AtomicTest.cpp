// 64-bit atomic counters: new values across the 32-bit boundary and under contention.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Kestrave/Lock.h"

namespace {

TEST(Lock, Atomic64ReturnsNewValueAcrossWordBoundaries)
{
    // The low 32 bits are all ones, so the increment must carry into the high word: 0xFFFFFFFF
    // becomes 0x100000000, and the decrement borrows it back.
    int64_t value = 0xFFFFFFFFLL;
    EXPECT_EQ(Kestrave::Lock::AtomicIncrement64(&value), 0x100000000LL);
    EXPECT_EQ(value, 0x100000000LL);
    EXPECT_EQ(Kestrave::Lock::AtomicDecrement64(&value), 0xFFFFFFFFLL);

    value = 0;
    EXPECT_EQ(Kestrave::Lock::AtomicDecrement64(&value), -1);
    EXPECT_EQ(Kestrave::Lock::AtomicIncrement64(&value), 0);
}

TEST(Lock, Atomic64CountsEveryAddFromManyThreads)
{
    // Threads 0 and 2 each add 2 x 50000 and threads 1 and 3 each subtract 50000, so the net
    // change is 200000 - 100000 = 100000. A single lost update would make the total differ.
    int64_t value = 1LL << 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50000; ++i) {
                if (t % 2 == 0) {
                    Kestrave::Lock::AtomicIncrement64(&value);
                    Kestrave::Lock::AtomicIncrement64(&value);
                } else {
                    Kestrave::Lock::AtomicDecrement64(&value);
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(value, (1LL << 40) + 100000);
}

} // namespace
