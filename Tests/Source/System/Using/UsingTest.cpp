// Named-module registry: shared entries, dependency links, cycle reports, shutdown order, and the
// table limits (checked in a fresh child process, whose registry holds only the start-up entries).
//
// The registry is process-wide and never forgets a name, so every test uses names of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Support/AssertRecorder.h"
#include "System/Using/Using.h"

namespace {

using Kestrave::Using;

// Drives the registry through handles, dependency links and direct lookups, and watches it from
// two sides. Shutdown callbacks append their number to g_ShutdownLog, so the log shows both
// whether and in which order modules shut down; a test clears it before use. An AssertRecorder
// catches the registry's assertions, so a test can count them and go on. The limit checks fill
// whole tables, which cannot be emptied again, and therefore run in children that report through
// their exit code.
std::vector<int> g_ShutdownLog;

// The callback takes no arguments, so the number it logs is fixed by the template argument.
template <int N> void LogShutdown()
{
    g_ShutdownLog.push_back(N);
}

// Walks the nodes themselves instead of reading dependsCount, so that tests can hold one against
// the other.
int CountDependencies(const Using::UseEntry* entry)
{
    int count = 0;
    for (const Using::DependNode* node = entry->depends; node; node = node->next)
        ++count;
    return count;
}

TEST(Using, SameNameTwiceIsOneEntry)
{
    TestSupport::AssertRecorder recorder;
    g_ShutdownLog.clear();
    // Handles live on the heap so that the test picks the moment and order of their release.
    auto* first = new Using("UsingTest.Twice", &LogShutdown<1>);
    auto* second = new Using("UsingTest.Twice", &LogShutdown<1>);

    Using::UseEntry* entry = Using::GetUse("UsingTest.Twice");
    ASSERT_NE(entry, nullptr);
    // One use for each handle; looking the entry up with GetUse adds none.
    EXPECT_EQ(entry->uses, 2);
    int16_t id = -1;
    EXPECT_TRUE(Using::Find("UsingTest.Twice", &id));
    EXPECT_EQ(id, entry->id);
    EXPECT_STREQ(entry->name, "UsingTest.Twice");

    delete first;
    EXPECT_TRUE(g_ShutdownLog.empty());
    delete second;
    EXPECT_EQ(g_ShutdownLog, std::vector<int>({1}));
    // The entry stays readable after its last handle is gone, with its shutdown cleared.
    EXPECT_EQ(entry->shutdown, nullptr);

    // A shutdown runs once only.
    Using::RunShutdowns();
    EXPECT_EQ(g_ShutdownLog, std::vector<int>({1}));
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Using, SamePairTwiceIsOneLink)
{
    TestSupport::AssertRecorder recorder;
    // A null id pointer asks only whether the name is known. AddDependency then registers the
    // names by itself.
    EXPECT_FALSE(Using::Find("UsingTest.PairUser", nullptr));
    EXPECT_EQ(Using::AddDependency("UsingTest.PairUser", "UsingTest.PairUsed"), 0);
    EXPECT_EQ(Using::AddDependency("UsingTest.PairUser", "UsingTest.PairUsed"), 0);

    Using::UseEntry* user = Using::GetUse("UsingTest.PairUser");
    Using::UseEntry* used = Using::GetUse("UsingTest.PairUsed");
    ASSERT_NE(user, nullptr);
    ASSERT_NE(used, nullptr);
    // A link counts as one use of the module depended on and none of its user. Repeating the pair
    // adds neither a use nor a node.
    EXPECT_EQ(used->uses, 1);
    EXPECT_EQ(user->uses, 0);
    EXPECT_EQ(user->dependsCount, 1);
    EXPECT_EQ(CountDependencies(user), 1);
    EXPECT_EQ(user->depends->id, used->id);
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Using, CycleIsReported)
{
    TestSupport::AssertRecorder recorder;
    Using::AddDependency("UsingTest.CycleA", "UsingTest.CycleB");
    EXPECT_EQ(recorder.Count(), 0u);
    // CycleA already depends on CycleB, so this link closes the loop.
    Using::AddDependency("UsingTest.CycleB", "UsingTest.CycleA");
    ASSERT_EQ(recorder.Count(), 1u);
    // The walk starts at CycleB; CycleA's list leads back into the path.
    EXPECT_TRUE(recorder.Saw("false", "Cycle involving UsingTest.CycleA\n"));
    // The registration itself stands.
    EXPECT_EQ(Using::GetUse("UsingTest.CycleB")->dependsCount, 1);
}

TEST(Using, DependencyShutsDownAfterItsUser)
{
    TestSupport::AssertRecorder recorder;

    // The module depended on is released first: nothing runs while its user holds it, then one
    // release runs both, the user first.
    g_ShutdownLog.clear();
    auto* userA = new Using("UsingTest.OverA", &LogShutdown<1>);
    auto* usedB = new Using("UsingTest.OverB", &LogShutdown<2>);
    Using::AddDependency("UsingTest.OverA", "UsingTest.OverB");
    // OverB had two uses, its handle and the link from OverA; the link still holds it.
    delete usedB;
    EXPECT_TRUE(g_ShutdownLog.empty());
    // OverA drops to 0 uses and logs 1, then gives up its link, which takes OverB to 0 and logs 2.
    delete userA;
    EXPECT_EQ(g_ShutdownLog, std::vector<int>({1, 2}));

    // The user is released first: it shuts down at once, its dependency when its own handle goes.
    g_ShutdownLog.clear();
    auto* userC = new Using("UsingTest.OverC", &LogShutdown<3>);
    auto* usedD = new Using("UsingTest.OverD", &LogShutdown<4>);
    Using::AddDependency("UsingTest.OverC", "UsingTest.OverD");
    delete userC;
    EXPECT_EQ(g_ShutdownLog, std::vector<int>({3}));
    // The link's use went with OverC, which leaves the one of OverD's own handle.
    EXPECT_EQ(Using::GetUse("UsingTest.OverD")->uses, 1);
    delete usedD;
    EXPECT_EQ(g_ShutdownLog, std::vector<int>({3, 4}));
    EXPECT_EQ(recorder.Count(), 0u);
}

// The limit checks run in a child; a failed check prints its reason and exits with 1.
#define CHILD_CHECK(condition)                                                                     \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "child check failed: %s\n", #condition);                          \
            _exit(1);                                                                              \
        }                                                                                          \
    } while (0)

int CountEntries()
{
    int count = 0;
    // NextUse keeps its place in this cursor, which has to start at 0.
    uint32_t position = 0;
    int16_t id;
    while (Using::NextUse(&position, &id))
        ++count;
    return count;
}

void EntryLimitChild()
{
    TestSupport::AssertRecorder recorder;
    int index = 0;
    // Counts entries instead of calls, because start-up entries already take some of the slots.
    while (CountEntries() < Using::USING_MAX) {
        Using::AddUse(("UsingLimit.N" + std::to_string(index++)).c_str());
        CHILD_CHECK(recorder.Count() == 0);
    }
    Using::AddUse("UsingLimit.Extra");
    CHILD_CHECK(recorder.Count() == 1);
    CHILD_CHECK(recorder.Saw("s_NextUsingID < USING_MAX", ""));
    CHILD_CHECK(Using::GetUse("UsingLimit.Extra") == nullptr);
    CHILD_CHECK(!Using::Find("UsingLimit.Extra", nullptr));
    CHILD_CHECK(CountEntries() == Using::USING_MAX);
    // Known names still work.
    Using::AddUse("UsingLimit.N0");
    // One use from the filling loop and one from the call above.
    CHILD_CHECK(Using::GetUse("UsingLimit.N0")->uses == 2);
    // Ends the child here; returning would make EXPECT_EXIT fail.
    _exit(0);
}

void NamePoolLimitChild()
{
    TestSupport::AssertRecorder recorder;
    int made = 0;
    std::string name;
    for (int index = 0; recorder.Count() == 0; ++index) {
        // Each name takes 257 bytes with its terminator, so the pool has to refuse one within
        // eight names, or 2056 bytes.
        CHILD_CHECK(index < 8);
        name = "UsingLimit.Long" + std::to_string(index) + std::string(240, 'x');
        int before = CountEntries();
        Using::AddUse(name.c_str());
        if (recorder.Count() == 0) {
            ++made;
            CHILD_CHECK(CountEntries() == before + 1);
        } else {
            CHILD_CHECK(CountEntries() == before);
        }
    }
    CHILD_CHECK(made >= 1);
    CHILD_CHECK(recorder.Count() == 1);
    // Saw compares the whole text, so rewording the asserted expression in the registry means
    // changing it here too.
    CHILD_CHECK(recorder.Saw(
        "s_UsingNamesTail + String::Length(name) + 1 - s_UsingNames <= STRINGPOOL_SIZE", ""));
    // The loop stops on the refused name, so name still holds it.
    CHILD_CHECK(!Using::Find(name.c_str(), nullptr));
    _exit(0);
}

void DependencyLimitChild()
{
    TestSupport::AssertRecorder recorder;
    constexpr int kModules = 17; // 136 acyclic pairs, more than the node pool holds
    std::vector<std::string> names;
    for (int i = 0; i < kModules; ++i)
        names.push_back("UsingLimit.D" + std::to_string(i));
    int links = 0;
    for (int i = 0; i < kModules && recorder.Count() == 0; ++i) {
        // Links run only from a lower to a higher index, so no cycle can form and end the loop
        // with a different assertion.
        for (int j = i + 1; j < kModules && recorder.Count() == 0; ++j) {
            // Nothing has added these names yet, so the check below relies on GetUse giving an
            // entry for a new name as well.
            Using::UseEntry* user = Using::GetUse(names[i].c_str());
            Using::UseEntry* used = Using::GetUse(names[j].c_str());
            CHILD_CHECK(user && used);
            int16_t dependsBefore = user->dependsCount;
            int16_t usesBefore = used->uses;
            Using::AddDependency(names[i].c_str(), names[j].c_str());
            if (recorder.Count() == 0) {
                ++links;
            } else {
                // A refused link must leave both counts and the list as they were.
                CHILD_CHECK(user->dependsCount == dependsBefore);
                CHILD_CHECK(used->uses == usesBefore);
                CHILD_CHECK(CountDependencies(user) == dependsBefore);
            }
        }
    }
    // An upper bound and not an exact count, since links made at start-up would use nodes of the
    // same pool.
    CHILD_CHECK(links >= 1 && links <= Using::DEPENDS_MAX);
    CHILD_CHECK(recorder.Count() == 1);
    CHILD_CHECK(recorder.Saw("s_dependsCount < DEPENDS_MAX", ""));
    _exit(0);
}

TEST(Using, LimitsAssertAndWriteNothing)
{
    // This style runs the test binary anew for each child. A plain fork would inherit the names
    // that earlier tests registered.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EntryLimitChild(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(NamePoolLimitChild(), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(DependencyLimitChild(), testing::ExitedWithCode(0), "");
}

} // namespace
