// The run's archive across a power loss: a whole collection run is traced, and in every disk state
// a power loss may leave on the Desktop the archive's name holds a whole archive that outside
// readers (unzip -t, zipfile, bsdtar) read, or is absent; once the run has ended, having printed
// the name, the archive is there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "Run/RunSupport.h"
#include "Support/CrashStates.h"
#include "ZipContents.h"

using TestRun::FixtureRun;
using TestRun::PrintedArchive;
namespace CrashStates = TestSupport::CrashStates;

namespace {

TEST(ArchivePowerLoss, TheNameHoldsAWholeArchiveOrNothingAndIsThereOnceReported)
{
    FixtureRun fixture;
    fixture.Tree().File("root/Applications/Astravex II/Logs/session.log",
                        std::string(20000, 'l') + "\n");
    mkdir(fixture.Desktop().c_str(), 0755);
    CrashStates::Workload run;
    run.program = VELLICOR_EXECUTABLE;
    run.environment = fixture.FixtureEnvironment();
    for (const auto& [name, value] : TestRun::kNoProxies)
        run.environment[name] = value;
    run.environment["DISPLAY"] = std::nullopt;
    run.environment["WAYLAND_DISPLAY"] = std::nullopt;
    const CrashStates::Recording recording = CrashStates::Record(fixture.Desktop(), run);
    if (recording.error == "strace is not installed")
        GTEST_SKIP() << recording.error;
    ASSERT_TRUE(recording.error.empty()) << recording.error;
    const std::string printed = PrintedArchive(recording.result.out);
    ASSERT_EQ(printed.rfind(fixture.Desktop() + "/KestraveLogs-", 0), 0u) << recording.result.out;
    // What it costs: one sync of the archive, one of the Desktop after the rename.
    EXPECT_EQ(recording.CountOf("fsync"), 2u);

    const CrashStates::Report report =
        CrashStates::Explore(recording, CrashStates::AllModels(), [&](const auto& state) {
            for (const std::string& name : TestRun::ListFiles(fixture.Desktop())) {
                if (name.rfind("KestraveLogs-", 0) != 0)
                    continue;
                std::string why;
                if (!TestCollector::OutsideReadersAgree(fixture.Desktop() + "/" + name, -1, &why))
                    return name + " is no whole archive: " + why;
            }
            struct stat status;
            if (state.finished && stat(printed.c_str(), &status) != 0)
                return "the run printed " + printed + " and ended, yet it is gone";
            return std::string();
        });
    EXPECT_TRUE(report.Passed()) << report.Summary();
}

} // namespace
