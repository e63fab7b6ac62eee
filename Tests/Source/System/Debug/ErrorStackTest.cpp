// Per-thread error stack: depth and size limit, flattened texts, replacing the top, queries and
// the process-wide switch.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Support/AssertRecorder.h"
#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"

namespace {

namespace Debug = Kestrave::Debug;
using Debug::ErrorEntry;

// Starts and leaves a test with an empty, enabled stack on the calling thread.
class CleanErrorStack
{
public:
    // Resetting on entry as well keeps out entries, or a switched-off stack, left by a test that
    // did not use this guard.
    CleanErrorStack() { Reset(); }
    // Runs even when a failed ASSERT leaves the test early, so a test that switched the stack off
    // cannot leave it off for the next one.
    ~CleanErrorStack() { Reset(); }

private:
    static void Reset()
    {
        // The switch holds for the whole process, but the chain cleared below belongs to the
        // calling thread alone.
        Debug::ErrorStackEnable(1);
        Debug::ErrorStackSetTop(nullptr);
    }
};

// Follows next up to the null that ends the chain, so a null chain has length 0.
size_t ChainLength(const ErrorEntry* chain)
{
    size_t length = 0;
    for (; chain != nullptr; chain = chain->next)
        ++length;
    return length;
}

// Twenty pushes, e0 to e19, leave sixteen entries: depths 19 down to 4. Depth goes on counting
// past the limit, so it tells how many errors came before and not how many are still held.
TEST(ErrorStack, KeepsTheNewestSixteenEntries)
{
    CleanErrorStack clean;
    // The first push stands outside the loop because the top node exists only from here on, and
    // its address is what the loop compares against.
    Debug::PushError(0, "e0", 1);
    ErrorEntry* top = Debug::GetErrorStack();
    ASSERT_NE(top, nullptr);
    for (int i = 1; i < 20; ++i) {
        char text[16];
        snprintf(text, sizeof(text), "e%d", i);
        Debug::PushError(i, text, 1);
        // The top node keeps its address and always holds the newest error.
        ASSERT_EQ(Debug::GetErrorStack(), top);
        EXPECT_EQ(top->code, i);
    }
    EXPECT_EQ(ChainLength(top), 16u);
    EXPECT_EQ(top->depth, 19);
    EXPECT_STREQ(top->text, "e19");
    // rfind with position 0 can match only at the very start, so this is a prefix test on the two
    // newest lines.
    EXPECT_EQ(std::string(ErrorEntry::GetText(top)).rfind("[19] err=19 text=e19\n[18] err=18", 0),
              0u);
    // Push number i carried code i and landed at depth i, so one counter checks both fields,
    // falling by one for each step towards older entries.
    int expectedDepth = 19;
    const ErrorEntry* last = top;
    for (const ErrorEntry* e = top; e != nullptr; e = e->next, --expectedDepth) {
        EXPECT_EQ(e->depth, expectedDepth);
        EXPECT_EQ(e->code, expectedDepth);
        // Keeps the oldest entry, since e itself is null once the loop ends. With 16 entries from
        // depth 19 down, its depth is 19 - 15 = 4.
        last = e;
    }
    EXPECT_EQ(last->depth, 4);
}

TEST(ErrorStack, NullTextIsEmpty)
{
    CleanErrorStack clean;
    Debug::PushError(4, nullptr, 1);
    ErrorEntry* top = Debug::GetErrorStack();
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(ErrorEntry::GetText(top), "[0] err=4 text=\n");
    EXPECT_STREQ(top->text, "");
    EXPECT_EQ(top->depth, 0);
    EXPECT_EQ(top->code, 4);
    EXPECT_EQ(top->category, 1);
    EXPECT_EQ(top->next, nullptr);
    // A null entry gives an empty string and not a null pointer, so the result can be printed
    // without a check.
    EXPECT_STREQ(ErrorEntry::GetText(nullptr), "");
}

// Builds a chain that is never made the thread's top. Pushing on null starts a chain. Each later
// push returns the same head address, because the newest error takes over the head node and the
// older ones move behind it.
TEST(ErrorStack, FlatTextDescribesTheStackNewestFirst)
{
    ErrorEntry* chain = Debug::ErrorStackPush(nullptr, 2, "not found", 1);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(Debug::ErrorStackPush(chain, -7, "second", 21), chain);
    EXPECT_EQ(ErrorEntry::Push(chain, 108, "third", 4), chain);
    EXPECT_STREQ(ErrorEntry::GetText(chain),
                 "[2] err=108 text=third\n[1] err=-7 text=second\n[0] err=2 text=not found\n");
    ASSERT_EQ(ChainLength(chain), 3u);
    EXPECT_EQ(chain->next->category, 21);
    EXPECT_STREQ(chain->next->text, "second");
    // The flat text starts at the entry it is asked for and covers the older ones behind it, so
    // the oldest entry yields its own line alone.
    EXPECT_STREQ(ErrorEntry::GetText(chain->next->next), "[0] err=2 text=not found\n");
    // No thread owns this chain, so the test has to free it itself.
    Debug::ErrorStackFree(chain);
    Debug::ErrorStackFree(nullptr);
}

TEST(ErrorStack, SetTopReplacesTheThreadsChain)
{
    CleanErrorStack clean;
    Debug::PushError(1, "first", 1);
    ErrorEntry* top = Debug::GetErrorStack();
    // The current top again: nothing is freed (a freed chain would be caught reading it).
    Debug::ErrorStackSetTop(top);
    EXPECT_EQ(Debug::GetErrorStack(), top);
    EXPECT_STREQ(top->text, "first");

    // A different entry: the old chain is freed (LeakSanitizer would report it otherwise).
    ErrorEntry* other = Debug::ErrorStackPush(nullptr, 9, "other", 2);
    // The thread takes over the chain here: the test must not free it, the guard's reset does so
    // later. From this call on, top points to freed memory.
    Debug::ErrorStackSetTop(other);
    EXPECT_EQ(Debug::GetErrorStack(), other);
    Debug::PushError(10, "on other", 2);
    EXPECT_EQ(Debug::GetErrorStack(), other);
    EXPECT_EQ(ChainLength(other), 2u);
}

// Covers both ways to push, onto the thread's own stack and onto a chain passed in, first without
// and then with an entry already present.
TEST(ErrorStack, DisabledStackPushesNothing)
{
    CleanErrorStack clean;
    Debug::ErrorStackEnable(0);
    Debug::PushError(3, "dropped", 1);
    EXPECT_EQ(Debug::GetErrorStack(), nullptr);
    EXPECT_EQ(Debug::ErrorStackPush(nullptr, 3, "dropped", 1), nullptr);

    Debug::ErrorStackEnable(1);
    Debug::PushError(5, "kept", 1);
    ErrorEntry* top = Debug::GetErrorStack();
    Debug::ErrorStackEnable(0);
    // The result is null even though a chain was passed in. A caller that stores it over its only
    // pointer to the chain would lose the chain; here the thread still owns top.
    EXPECT_EQ(Debug::ErrorStackPush(top, 6, "dropped", 1), nullptr);
    Debug::PushError(6, "dropped", 1);
    EXPECT_EQ(Debug::GetErrorStack(), top);
    EXPECT_EQ(ChainLength(top), 1u);
    EXPECT_STREQ(ErrorEntry::GetText(top), "[0] err=5 text=kept\n");
}

// A line is its head, 1000 characters and a newline: "[0] err=0 text=" has 15, which makes 1016.
// Four such lines take 4064 characters, so from the fifth push on the flat text reaches the limit
// of 4095 and its oldest part is cut.
TEST(ErrorStack, LongTextsAreCutWithoutAssertion)
{
    CleanErrorStack clean;
    // Must be in place before the first push, since the last check wants no assertion from any of
    // the cuts.
    TestSupport::AssertRecorder recorder;
    const std::string text(1000, 'x');
    for (int i = 0; i < 16; ++i) {
        Debug::PushError(i, text.c_str(), 1);
        const char* flat = ErrorEntry::GetText(Debug::GetErrorStack());
        EXPECT_LE(strlen(flat), 4095u);
        // The newest line is always whole.
        char head[32];
        snprintf(head, sizeof(head), "[%d] err=%d text=", i, i);
        std::string line = head;
        line.append(text).append("\n");
        EXPECT_EQ(std::string(flat).compare(0, line.size(), line), 0);
    }
    EXPECT_EQ(strlen(ErrorEntry::GetText(Debug::GetErrorStack())), 4095u);
    EXPECT_EQ(Debug::GetErrorStack()->text, text);

    // One text longer than the limit: the entry keeps it whole, the flat text is cut.
    const std::string huge(5000, 'y');
    Debug::PushError(99, huge.c_str(), 1);
    EXPECT_EQ(Debug::GetErrorStack()->text, huge);
    // The head "[16] err=99 text=" takes 17 characters, which leaves room for 4078 of the 5000.
    EXPECT_EQ(strlen(ErrorEntry::GetText(Debug::GetErrorStack())), 4095u);
    EXPECT_EQ(recorder.Count(), 0u);
}

// The user pointer must be the address of a std::vector<int>, because it is cast back without a
// check.
bool CollectCodes(ErrorEntry* entry, void* user)
{
    static_cast<std::vector<int>*>(user)->push_back(entry->code);
    return false; // ignored: the walk goes on
}

TEST(ErrorStack, QueriesVisitMatchingEntriesNewestFirst)
{
    // Oldest first: (category, code).
    const int pushes[][2] = {{1, 2}, {4, 2}, {1, 7}, {1, 2}, {21, 3}};
    // Each push becomes the new head, so from the head the pairs read (21,3), (1,2), (1,7), (4,2),
    // (1,2). The expected orders and the next chains below rely on this.
    ErrorEntry* chain = nullptr;
    for (const auto& p : pushes)
        chain = Debug::ErrorStackPush(chain, p[1], "t", p[0]);
    ASSERT_EQ(ChainLength(chain), 5u);

    std::vector<int> codes;
    // The result tells whether an entry matched, not what the callback returned: CollectCodes
    // returns false each time and this is still true.
    EXPECT_TRUE(Debug::ForEachError(chain, 1, 2, &CollectCodes, &codes));
    EXPECT_EQ(codes, (std::vector<int>{2, 2}));
    codes.clear();
    EXPECT_TRUE(Debug::ForEachErrorInCategory(chain, 1, &CollectCodes, &codes));
    EXPECT_EQ(codes, (std::vector<int>{2, 7, 2}));
    codes.clear();
    EXPECT_TRUE(Debug::ForEachErrorWithCode(chain, 2, &CollectCodes, &codes));
    EXPECT_EQ(codes.size(), 3u);
    codes.clear();
    // Category 4 and code 7 both occur, but in different entries. Both have to match in the same
    // one.
    EXPECT_FALSE(Debug::ForEachError(chain, 4, 7, &CollectCodes, &codes));
    EXPECT_FALSE(Debug::ForEachErrorInCategory(chain, 2, &CollectCodes, &codes));
    EXPECT_FALSE(Debug::ForEachErrorWithCode(nullptr, 2, &CollectCodes, &codes));
    // One check serves the three queries above: none of them may have called back.
    EXPECT_TRUE(codes.empty());

    // A null callback only tests.
    EXPECT_TRUE(Debug::ForEachError(chain, 21, 3, nullptr, nullptr));
    EXPECT_TRUE(Debug::ForEachErrorInCategory(chain, 4, nullptr, nullptr));
    EXPECT_TRUE(Debug::ForEachErrorWithCode(chain, 7, nullptr, nullptr));
    EXPECT_TRUE(Debug::HasErrorCode(chain, 3));
    EXPECT_FALSE(Debug::HasErrorCode(chain, 4));

    // The null already in the vector tells appending apart from overwriting.
    std::vector<ErrorEntry*> found{nullptr};
    EXPECT_TRUE(Debug::CollectErrors(chain, 1, 2, found));
    ASSERT_EQ(found.size(), 3u); // appended after what was there
    EXPECT_EQ(found[1], chain->next);
    // The matches are the second and the fifth entry from the head, and the pointers lead to the
    // chain's own nodes, not to copies. They are valid only until the chain is freed.
    EXPECT_EQ(found[2], chain->next->next->next->next);
    found.clear();
    EXPECT_TRUE(Debug::CollectErrorsInCategory(chain, 4, found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->category, 4);
    found.clear();
    EXPECT_TRUE(Debug::CollectErrorsWithCode(chain, 2, found));
    EXPECT_EQ(found.size(), 3u);
    found.clear();
    EXPECT_FALSE(Debug::CollectErrors(chain, 1, 3, found));
    EXPECT_FALSE(Debug::CollectErrorsInCategory(chain, 5, found));
    EXPECT_FALSE(Debug::CollectErrorsWithCode(chain, 8, found));
    EXPECT_TRUE(found.empty());
    Debug::ErrorStackFree(chain);
}

TEST(ErrorStack, EachThreadHasItsOwnRecord)
{
    CleanErrorStack clean;
    Debug::ThreadErrorState* mine = Debug::GetThreadErrorState();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(Debug::GetThreadErrorState(), mine);
    Debug::PushError(1, "main", 1);
    // Written straight into the record to show that GetLastError reads this same field.
    mine->lastError = 42;
    EXPECT_EQ(Debug::GetLastError(), 42);

    std::thread other([&] {
        Debug::ThreadErrorState* state = Debug::GetThreadErrorState();
        // A failed ASSERT inside the lambda leaves only the lambda, so the join below still runs.
        ASSERT_NE(state, nullptr);
        EXPECT_NE(state, mine);
        // The new thread starts from zero although the main thread's record holds 42.
        EXPECT_EQ(state->lastError, 0);
        EXPECT_EQ(state->lastErrno, 0);
        EXPECT_EQ(state->top, nullptr);
        EXPECT_EQ(Debug::GetLastError(), 0);
        // Left behind when the thread ends: its record frees the chain.
        for (int i = 0; i < 20; ++i)
            Debug::PushError(i, "worker", 1);
        EXPECT_EQ(Debug::GetErrorStack()->depth, 19);
    });
    other.join();
    EXPECT_STREQ(Debug::GetErrorStack()->text, "main");
    EXPECT_EQ(ChainLength(Debug::GetErrorStack()), 1u);
    // The guard resets the switch and the chain but not this field, so the test puts it back by
    // hand.
    mine->lastError = 0;
}

} // namespace
