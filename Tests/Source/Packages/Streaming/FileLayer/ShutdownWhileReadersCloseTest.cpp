// The end of streaming while reader threads of a child process close their streams as soon as
// their reads end, which the shutdown makes them do: eight readers over eight files, and eight
// readers whose opens of one file share one stream (each open closed once); readers whose opens
// race the shutdown; and the exit-time shutdown of a process that returns from main while eight
// readers read. Nothing may crash or report a fault of memory or threads, and cycle after cycle
// of initialisation, reads and shutdown leaves no descriptor and no thread behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Support/ReaderLoadFixture.h"

namespace {

class ShutdownWhileReadersClose : public StreamingTest::ReaderLoadFixture
{
protected:
    // The answers come later than the shutdowns: the reads are in flight when they come.
    ShutdownWhileReadersClose() : ReaderLoadFixture(40) {}

    std::vector<std::vector<std::string>> PathSets() const
    {
        std::vector<std::string> eight;
        for (int i = 0; i < kSmallFiles; ++i)
            eight.push_back(SmallPath(i));
        return {eight, {SmallPath(0)}};
    }

    // 50 cycles of the child's MODE over each set of paths: it ends cleanly, and the last cycle
    // leaves as many descriptors and no more threads than the first.
    void ExpectSteadyCycles(const std::string& mode)
    {
        for (const std::vector<std::string>& paths : PathSets()) {
            SCOPED_TRACE(mode + ", " + std::to_string(paths.size()) + " file(s)");
            std::vector<std::string> arguments = {mode, "50"};
            arguments.insert(arguments.end(), paths.begin(), paths.end());
            const TestSupport::ChildResult child = RunLoad(arguments);
            int fds[2] = {-1, -1};
            int threads[2] = {-1, -1};
            ASSERT_EQ(sscanf(child.out.c_str(), "fds %d %d threads %d %d", &fds[0], &fds[1],
                             &threads[0], &threads[1]),
                      4)
                << child.out;
            EXPECT_EQ(fds[1], fds[0]) << "descriptors after the first cycle and after the last";
            EXPECT_LE(threads[1], threads[0]) << "threads after the first cycle and after the last";
        }
    }
};

TEST_F(ShutdownWhileReadersClose, CyclesOfReadsAndShutdownsLeaveNoDescriptorNorThread)
{
    // 100 cycles in all: a leak of one descriptor or thread a cycle shows at once.
    ExpectSteadyCycles("cycles");
}

TEST_F(ShutdownWhileReadersClose, OpensThatRaceTheShutdownLeaveNoStreamBehind)
{
    // Each reader opens its file on its own thread, so that some opens are still on their way
    // when the shutdown walks the open streams: a stream such an open registers afterwards would
    // outlive the layer's bookkeeping, and the next cycle's open of the file would share it.
    ExpectSteadyCycles("racing");
}

TEST_F(ShutdownWhileReadersClose, ReturningFromMainWhileReadersCloseExitsCleanly)
{
    // One stream per reader: a reader that the exit leaves behind until after the file module's
    // own shutdown meets its stream as one over the null device, and its close frees it.
    std::vector<std::string> arguments = {"exit"};
    for (int i = 0; i < kSmallFiles; ++i)
        arguments.push_back(SmallPath(i));
    EXPECT_EQ(RunLoad(arguments).out, "returning\n");
}

} // namespace
