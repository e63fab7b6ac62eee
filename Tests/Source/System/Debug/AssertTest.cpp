// Assertion dispatch: the hook, the empty default, and the first-failure-only rule.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Support/AssertRecorder.h"
#include "System/Debug/Assert.h"

namespace {

// The test passes as long as the call returns: with the hook cleared, a failure has nowhere to go.
// SetAssertHandler answers the handler it replaces, which is put back so that later tests find the
// hook as it was.
TEST(Assert, NoHandlerDoesNothing)
{
    Kestrave::Debug::AssertHandler previous = Kestrave::Debug::SetAssertHandler(nullptr);
    Kestrave::Debug::AssertionFailed("a == b", "message", __FILE__, __LINE__);
    Kestrave::Debug::SetAssertHandler(previous);
}

TEST(Assert, HandlerReceivesExpressionAndMessage)
{
    TestSupport::AssertRecorder recorder;
    // With value 1 the first two assertions fail and the third holds, hence two records. The macro
    // without a message hands over an empty text, not a null one.
    int value = 1;
    KESTRAVE_ASSERT_MSG(value == 2, "Out of memory");
    KESTRAVE_ASSERT(value == 3);
    KESTRAVE_ASSERT(value == 1);
    ASSERT_EQ(recorder.Count(), 2u);
    EXPECT_TRUE(recorder.Saw("value == 2", "Out of memory"));
    EXPECT_TRUE(recorder.Saw("value == 3", ""));
}

std::atomic<int> g_NestedCalls{0};

// Fails again while its own dispatch is still running. If that inner failure were dispatched too,
// the handler would call itself without end.
void NestingHandler(const char*, const char*, const char*, int32_t)
{
    ++g_NestedCalls;
    Kestrave::Debug::AssertionFailed("inner", "", __FILE__, __LINE__);
}

TEST(Assert, FailureInsideHandlerIsDropped)
{
    g_NestedCalls = 0;
    auto previous = Kestrave::Debug::SetAssertHandler(&NestingHandler);
    Kestrave::Debug::AssertionFailed("outer", "", __FILE__, __LINE__);
    // A second outer failure shows that the dropping ends with the dispatch: "outer" and "again"
    // reach the handler once each and both inner failures are dropped, so the count is 2.
    Kestrave::Debug::AssertionFailed("again", "", __FILE__, __LINE__);
    Kestrave::Debug::SetAssertHandler(previous);
    EXPECT_EQ(g_NestedCalls.load(), 2);
}

std::atomic<int> g_ThrowingCalls{0};

void ThrowingHandler(const char*, const char*, const char*, int32_t)
{
    ++g_ThrowingCalls;
    throw 5;
}

// A handler that leaves by an exception still ends its dispatch: the next failure reaches it.
TEST(Assert, HandlerLeavingByExceptionEndsTheDispatch)
{
    g_ThrowingCalls = 0;
    auto previous = Kestrave::Debug::SetAssertHandler(&ThrowingHandler);
    EXPECT_THROW(Kestrave::Debug::AssertionFailed("first", "", __FILE__, __LINE__), int);
    EXPECT_THROW(Kestrave::Debug::AssertionFailed("second", __FILE__, __LINE__), int);
    Kestrave::Debug::SetAssertHandler(previous);
    EXPECT_EQ(g_ThrowingCalls.load(), 2);
}

std::atomic<bool> g_InHandler{false};
std::atomic<bool> g_Release{false};
std::atomic<int> g_BlockingCalls{0};

void BlockingHandler(const char*, const char*, const char*, int32_t)
{
    ++g_BlockingCalls;
    g_InHandler = true;
    // Keeps the first dispatch open until the test sets g_Release.
    while (!g_Release)
        std::this_thread::yield();
}

TEST(Assert, FailureOnSecondThreadWhileHandlerRunsIsDropped)
{
    g_BlockingCalls = 0;
    g_InHandler = false;
    g_Release = false;
    auto previous = Kestrave::Debug::SetAssertHandler(&BlockingHandler);
    std::thread first([] { Kestrave::Debug::AssertionFailed("first", "", __FILE__, __LINE__); });
    // The second thread may start only when the first is inside the handler; otherwise its failure
    // could be the one that is dispatched.
    while (!g_InHandler)
        std::this_thread::yield();
    std::thread second([] { Kestrave::Debug::AssertionFailed("second", "", __FILE__, __LINE__); });
    second.join(); // returns without waiting for the first handler
    // Must come before first.join(), since the first thread cannot leave the handler until it is
    // released.
    g_Release = true;
    first.join();
    Kestrave::Debug::SetAssertHandler(previous);
    EXPECT_EQ(g_BlockingCalls.load(), 1);
}

} // namespace
