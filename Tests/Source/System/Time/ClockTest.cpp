// The anchored wall clock and the monotonic tick clocks: units, order and the epoch of Now.
#include <gtest/gtest.h>

#include <time.h>

#include "System/Time/Time.h"

namespace {

TEST(Time, TickClocksShareOneNanosecondCounter)
{
    Kestrave::Time::Initialize();
    EXPECT_EQ(Kestrave::Time::GetTicksPerSecond(), 1000000000u);
    EXPECT_EQ(Kestrave::Time::TicksToNs(123456789012345ULL), 123456789012345ULL);

    uint64_t raw = Kestrave::Time::GetRawTicks();
    uint64_t ns = Kestrave::Time::GetTicksNs();
    uint64_t us = Kestrave::Time::GetTicksUs();
    uint64_t ms = Kestrave::Time::GetTicksMs();
    uint64_t s = Kestrave::Time::GetTicksSeconds();
    uint64_t after = Kestrave::Time::GetTicksNs();
    EXPECT_NE(raw, 0u);
    EXPECT_LE(raw, ns);
    EXPECT_LE(ns / 1000, us);
    EXPECT_LE(us, after / 1000);
    EXPECT_LE(ns / 1000000, ms);
    EXPECT_LE(ms, after / 1000000);
    EXPECT_LE(ns / 1000000000, s);
    EXPECT_LE(s, after / 1000000000);
}

TEST(Time, NowCountsFrom2000AndNeverGoesBack)
{
    timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    Kestrave::Time::Timestamp first = Kestrave::Time::Now();
    // The anchor is the system's wall clock moved to the 2000 epoch.
    EXPECT_NEAR(static_cast<double>(Kestrave::Time::ToUnixSeconds(first)),
                static_cast<double>(real.tv_sec), 60.0);
    Kestrave::Time::Timestamp previous = first;
    for (int i = 0; i < 1000; ++i) {
        Kestrave::Time::Timestamp next = Kestrave::Time::Now();
        ASSERT_GE(next, previous);
        previous = next;
    }
}

} // namespace
