// Helpers of the thread, pool, watchdog and housekeeper tests: the polling limit, the thread list,
// a gate that holds tasks until it is opened, thread counts by name, and checks for bodies that
// run in a clean child process (a death test), where a failed check is printed and the child exits
// with 1.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Support/WaitFor.h"
#include "System/Thread/Thread.h"

namespace ThreadServiceTest {

using TestSupport::WaitFor;

// How long a test polls for a condition before it gives up, generous so that a fault fails the
// test instead of hanging it.
constexpr std::chrono::seconds kPatience(20);
constexpr std::chrono::milliseconds kPoll(1);

// True while the thread is in the core's list of threads.
inline bool IsRegistered(const Kestrave::Thread::ThreadRecord* wanted)
{
    struct Search
    {
        const Kestrave::Thread::ThreadRecord* wanted;
        bool found;
    } search{wanted, false};
    Kestrave::Thread::ForEachThread(
        [](Kestrave::Thread::ThreadRecord* thread, void* argument) {
            auto* s = static_cast<Search*>(argument);
            if (thread == s->wanted)
                s->found = true;
        },
        &search);
    return search.found;
}

// Holds every task that waits on it until Open.
struct Gate
{
    std::atomic<bool> open{false};
    std::atomic<int> waiting{0};

    void Wait()
    {
        waiting.fetch_add(1);
        while (!open.load())
            usleep(500);
    }
    void Open() { open.store(true); }
};

// Registered thread records with this name.
inline int CountThreadsNamed(const char* name)
{
    struct Count
    {
        const char* name;
        int count;
    } count{name, 0};
    Kestrave::Thread::ForEachThread(
        [](Kestrave::Thread::ThreadRecord* thread, void* argument) {
            auto* c = static_cast<Count*>(argument);
            if (std::strcmp(thread->name, c->name) == 0)
                ++c->count;
        },
        &count);
    return count.count;
}

// Failed checks of a child body; the child exits with 1 when there was one.
inline std::atomic<int> g_ChildFailures{0};

inline void ChildFailed(const char* text, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, text);
    g_ChildFailures.fetch_add(1);
}

inline void ExitChild()
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(g_ChildFailures.load() == 0 ? 0 : 1);
}

} // namespace ThreadServiceTest

#define CHILD_CHECK(condition)                                                                     \
    ((condition) ? (void)0 : ::ThreadServiceTest::ChildFailed(#condition, __FILE__, __LINE__))

// Runs body() in a fresh process (the threading module and its services are then untouched) and
// expects it to pass every CHILD_CHECK.
#define EXPECT_IN_CLEAN_PROCESS(body)                                                              \
    do {                                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        EXPECT_EXIT(                                                                               \
            {                                                                                      \
                body();                                                                            \
                ::ThreadServiceTest::ExitChild();                                                  \
            },                                                                                     \
            ::testing::ExitedWithCode(0), "");                                                     \
    } while (0)
