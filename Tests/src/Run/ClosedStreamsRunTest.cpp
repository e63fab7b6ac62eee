// The collector started with standard output, standard error or both closed, in the terminal: the
// archive and the report hold only what they should, and what the open stream gets is unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ReportChecks.h"
#include "RunSupport.h"
#include "ZipContents.h"

namespace {

using TestRun::Environment;
using TestRun::FixtureRun;
using TestRun::Outcome;

TEST(ClosedStreams, ArchiveAndReportHoldOnlyWhatTheyShould)
{
    if (!TestRun::MayReplaceProcessList())
        GTEST_SKIP() << "needs root and unshare: the process list's program is replaced";
    FixtureRun fixture;
    // A process list that fails gives a warning (the program bound over the system's in a mount
    // namespace of the run's own); -v gives information lines.
    const std::string ps = fixture.Dir() + "/fakebin/ps";
    TestRun::WriteScript(ps, "echo partial\nexit 3\n");
    Environment environment = fixture.FixtureEnvironment();
    for (const auto& [name, value] : TestRun::kNoProxies)
        environment[name] = value;
    const struct
    {
        const char* closing;
        bool outOpen;
        bool errOpen;
    } cases[] = {{"1>&-", false, true}, {"2>&-", true, false}, {"1>&- 2>&-", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closing);
        const Outcome run = TestRun::Run(
            {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
             TestRun::ProcessListMount(ps) + "exec \"$0\" -v " + c.closing, VELLICOR_EXECUTABLE},
            environment);
        EXPECT_EQ(0, run.exitStatus) << run.err;
        // What the open stream gets is what it always gets.
        if (c.outOpen) {
            EXPECT_NE(std::string::npos, run.out.find("\nLog collection complete.\n")) << run.out;
        }
        if (c.errOpen) {
            EXPECT_NE(std::string::npos, run.err.find(") failed with code (768)\n")) << run.err;
        }
        const std::vector<std::string> files = TestRun::ListFiles(fixture.Desktop());
        ASSERT_EQ(1u, files.size());
        const std::string archive = fixture.Desktop() + "/" + files[0];
        std::string why;
        EXPECT_TRUE(TestCollector::OutsideReadersAgree(archive, -1, &why)) << why;
        std::vector<TestCollector::ZipEntry> entries;
        ASSERT_TRUE(TestCollector::ReadZip(archive, &entries));
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ("System.html", entries[0].name);
        const std::string& report = entries[0].data;
        EXPECT_TRUE(TestCollector::WellFormed(report));
        for (const char* stray : {"WARNING", "agent.db dependency", "Gathering", "Archiving"})
            EXPECT_EQ(std::string::npos, report.find(stray)) << stray;
        unlink(archive.c_str());
    }
}

} // namespace
