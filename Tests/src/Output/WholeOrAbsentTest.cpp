// The archive is whole or absent, as users meet it: a run interrupted by a signal in the middle of
// writing leaves nothing of its own on the Desktop and says so; runs started together each leave
// the archive they printed, all of them sound to outside readers.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Noise.h"
#include "ReportChecks.h"
#include "Run/RunSupport.h"
#include "Support/ChildProcess.h"
#include "Support/WaitFor.h"
#include "ZipContents.h"

using TestRun::Environment;
using TestRun::FixtureRun;
using TestRun::kNoProxies;
using TestRun::PrintedArchive;

namespace {

TestSupport::ChildOptions CollectorOptions(const FixtureRun& fixture, Environment changes = {})
{
    TestSupport::ChildOptions options;
    options.environment = fixture.FixtureEnvironment();
    for (const auto& [name, value] : kNoProxies)
        options.environment[name] = value;
    options.environment["DISPLAY"] = std::nullopt;
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    for (const auto& [name, value] : changes)
        options.environment[name] = value;
    options.limit = std::chrono::minutes(5);
    return options;
}

// Whether any file of the archive's name (finished or not) is on the Desktop yet.
bool ArchiveBegun(const FixtureRun& fixture)
{
    for (const std::string& name : TestRun::ListFiles(fixture.Desktop()))
        if (name.find("KestraveLogs-") != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(WholeOrAbsent, EachSignalInTheMiddleOfTheArchiveLeavesNothingAndSaysSo)
{
    FixtureRun fixture;
    // 60 MB that does not compress, deflated by one thread: the archive takes seconds to write.
    for (int i = 0; i < 24; ++i)
        fixture.Tree().File("root/Applications/Astravex II/Logs/big-" + std::to_string(i) + ".log",
                            TestCollector::Noise(2500000, static_cast<uint64_t>(i) + 1));
    const struct
    {
        int signal;
        const char* name;
    } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, name] : signals) {
        SCOPED_TRACE(name);
        TestSupport::Child run(
            VELLICOR_EXECUTABLE, {"-s", "1000000000"},
            CollectorOptions(fixture, {{"VELLICOR_ARCHIVE_WORKERS", std::string("1")}}));
        ASSERT_GT(run.Pid(), 0);
        // The signal comes once the archive is being written, a moment after its first bytes.
        const bool begun =
            TestSupport::WaitFor([&] { return ArchiveBegun(fixture); }, std::chrono::minutes(2));
        usleep(300000);
        kill(run.Pid(), signal);
        const TestSupport::ChildResult result = run.Wait();
        ASSERT_TRUE(begun) << result.out << result.err;
        EXPECT_TRUE(result.ExitedWith(128 + signal)) << result.status << "\n" << result.err;
        EXPECT_NE(std::string::npos,
                  result.err.find(std::string("vellicor: interrupted by ") + name +
                                  ": the run was stopped; its unfinished archive and report "
                                  "were removed.\n"))
            << result.err;
        EXPECT_EQ("", PrintedArchive(result.out)) << "the run was over before the signal";
        // Neither the archive nor the report, under any name.
        EXPECT_EQ(std::vector<std::string>{}, TestRun::ListFiles(fixture.Desktop()));
        // Nor the run's work files (keys.log holds the launcher's preferences) or their folder.
        std::error_code error;
        EXPECT_TRUE(std::filesystem::is_empty(fixture.WorkFolder(), error))
            << TestRun::ListFiles(fixture.WorkFolder()).size() << " files left";
        for (const std::string& left : TestRun::ListFiles(fixture.Desktop()))
            unlink((fixture.Desktop() + "/" + left).c_str());
    }
}

TEST(WholeOrAbsent, OutputWhoseReaderIsGoneEndsTheRunLikeAnInterruption)
{
    FixtureRun fixture;
    // Far more progress lines than a pipe holds, so the run writes on after its reader is gone.
    for (int i = 0; i < 4000; ++i)
        fixture.Tree().File(
            "root/Applications/Astravex II/Logs/flood/entry-" + std::to_string(i) + ".log", "x");
    Environment changes = fixture.FixtureEnvironment();
    for (const auto& [name, value] : kNoProxies)
        changes[name] = value;
    // The reader of standard output ends at once, as "| head -1" does after its line; the
    // collector's own status goes to standard error.
    const TestRun::Outcome run = TestRun::Run(
        {"/bin/sh", "-c", "{ \"$0\" -v -s 1000000000; echo \"status $?\" >&2; } | true",
         VELLICOR_EXECUTABLE},
        changes);
    EXPECT_NE(std::string::npos, run.err.find("\nstatus 141\n")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("vellicor: interrupted by SIGPIPE")) << run.err;
    // Neither the archive, finished or not, nor the report.
    EXPECT_EQ(std::vector<std::string>{}, TestRun::ListFiles(fixture.Desktop()));
}

TEST(WholeOrAbsent, RunsStartedTogetherEachLeaveTheArchiveTheyPrinted)
{
    FixtureRun fixture;
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<TestSupport::Child> runs;
        for (int i = 0; i < 2; ++i)
            runs.emplace_back(VELLICOR_EXECUTABLE, std::vector<std::string>{},
                              CollectorOptions(fixture));
        std::vector<std::string> printed;
        for (TestSupport::Child& run : runs) {
            const TestSupport::ChildResult result = run.Wait();
            EXPECT_TRUE(result.ExitedWith(0)) << result.err;
            printed.push_back(PrintedArchive(result.out));
        }
        ASSERT_EQ(2u, printed.size());
        EXPECT_NE(printed[0], printed[1]);
        std::vector<std::string> expected;
        for (const std::string& path : printed) {
            ASSERT_EQ(0u, path.rfind(fixture.Desktop() + "/KestraveLogs-", 0)) << path;
            expected.push_back(path.substr(fixture.Desktop().size() + 1));
            std::string why;
            EXPECT_TRUE(TestCollector::OutsideReadersAgree(path, -1, &why)) << path << ": " << why;
        }
        std::sort(expected.begin(), expected.end());
        // The two archives and nothing else: no report left, nothing lost.
        EXPECT_EQ(expected, TestRun::ListFiles(fixture.Desktop()));
        for (const std::string& left : TestRun::ListFiles(fixture.Desktop()))
            unlink((fixture.Desktop() + "/" + left).c_str());
    }
}

namespace {

// `count` files of the given contents in one folder of the fixture's applications root.
void AddFlood(FixtureRun& fixture, size_t count, const std::function<std::string(size_t)>& content)
{
    const std::string folder = fixture.Tree().Folder("root/Applications/Astravex II/Logs/flood");
    for (size_t i = 0; i < count; ++i) {
        const std::string path = folder + "/entry-" + std::to_string(i) + ".log";
        std::ofstream(path, std::ios::binary) << content(i);
    }
}

} // namespace

TEST(WholeOrAbsent, MoreThan65535EntriesAreReadWholeByEveryOutsideReader)
{
    FixtureRun fixture;
    AddFlood(fixture, 70000, [](size_t) { return std::string(); });
    TestSupport::Child run(VELLICOR_EXECUTABLE, {"-s", "1000000000"}, CollectorOptions(fixture));
    const TestSupport::ChildResult result = run.Wait();
    ASSERT_TRUE(result.ExitedWith(0)) << result.err;
    const std::string archive = PrintedArchive(result.out);
    // Every stored file has its line; the report and the version marker come first.
    const size_t entries = TestCollector::CountOf(result.out, "\n  => ") + 2;
    EXPECT_GT(entries, 70000u);
    std::string why;
    EXPECT_TRUE(TestCollector::OutsideReadersAgree(archive, static_cast<long>(entries), &why))
        << why;
}

TEST(WholeOrAbsent, SizeCapHoldsTheWholeArchiveWithItsDirectory)
{
    FixtureRun fixture;
    // Small files whose directory records weigh as much as their data, far more of them than
    // the default cap (5,242,880 bytes) holds.
    AddFlood(fixture, 50000, [](size_t i) { return TestCollector::Noise(40, i + 1); });
    TestSupport::Child run(VELLICOR_EXECUTABLE, {}, CollectorOptions(fixture));
    const TestSupport::ChildResult result = run.Wait();
    ASSERT_TRUE(result.ExitedWith(0)) << result.err;
    const std::string archive = PrintedArchive(result.out);
    ASSERT_NE("", archive) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("\nZip full!!!  = > "));
    const auto size = static_cast<int64_t>(std::filesystem::file_size(archive));
    const int64_t cap = 5242880;
    EXPECT_LE(size, cap);
    // Not far below it either: the estimate is no blunt margin.
    EXPECT_GE(size, cap - cap / 20);
    std::string why;
    EXPECT_TRUE(TestCollector::OutsideReadersAgree(
        archive, static_cast<long>(TestCollector::CountOf(result.out, "\n  => ") + 2), &why))
        << why;
}

// Two runs whose process lists overlap in time, the first ending while the second still waits
// for its list: each archive carries keys.log and the process list of its own run, never the
// other's nor an empty one, and the work folder is left as it was.
TEST(WholeOrAbsent, RunsTogetherEachArchiveTheirOwnWorkFiles)
{
    if (!TestRun::MayReplaceProcessList())
        GTEST_SKIP() << "needs root and unshare: the system's ps is replaced for the runs";
    FixtureRun fixture;
    const std::string gate = fixture.Tree().Folder("ps-gate");
    // A process list that names its own process in the install folder (which the filter keeps),
    // given out only once the test lets it go.
    const std::string ps = fixture.Tree().File(
        "ps", "#!/bin/sh\n: > '" + gate + "/started-'$$\nn=0\nwhile [ ! -e '" + gate +
                  "/go-'$$ ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                  "echo '  PID TT           TIME COMMAND'\necho \"$$ ?        00:00:00 " +
                  fixture.Install() + "/Bin/mark-$$\"\n");
    ASSERT_EQ(0, chmod(ps.c_str(), 0755));
    std::vector<std::string> prefix = TestRun::ProcessListReplaced(ps);
    const std::string program = prefix.front();
    prefix.erase(prefix.begin());
    prefix.push_back(VELLICOR_EXECUTABLE);
    const auto started = [&](size_t count, std::vector<std::string>* marks) {
        return TestSupport::WaitFor(
            [&] {
                marks->clear();
                for (const std::string& name : TestRun::ListFiles(gate))
                    if (name.rfind("started-", 0) == 0)
                        marks->push_back(name.substr(8));
                return marks->size() >= count;
            },
            std::chrono::minutes(1));
    };
    std::vector<std::string> marks;
    TestSupport::Child first(program, prefix, CollectorOptions(fixture));
    ASSERT_TRUE(started(1, &marks));
    const std::string firstMark = marks[0];
    TestSupport::Child second(program, prefix, CollectorOptions(fixture));
    ASSERT_TRUE(started(2, &marks));
    const std::string secondMark = marks[0] == firstMark ? marks[1] : marks[0];
    TestRun::WriteScript(gate + "/go-" + firstMark, "");
    const TestSupport::ChildResult firstResult = first.Wait();
    TestRun::WriteScript(gate + "/go-" + secondMark, "");
    const TestSupport::ChildResult secondResult = second.Wait();

    const struct
    {
        const TestSupport::ChildResult& result;
        std::string own;
        std::string other;
    } runs[] = {{firstResult, firstMark, secondMark}, {secondResult, secondMark, firstMark}};
    for (const auto& run : runs) {
        SCOPED_TRACE("the run of mark " + run.own);
        ASSERT_TRUE(run.result.ExitedWith(0)) << run.result.err;
        const std::string archive = PrintedArchive(run.result.out);
        std::vector<TestCollector::ZipEntry> entries;
        ASSERT_TRUE(TestCollector::ReadZip(archive, &entries)) << archive;
        const TestCollector::ZipEntry* keys = TestCollector::FindEntry(entries, "keys.log");
        const TestCollector::ZipEntry* processes =
            TestCollector::FindEntry(entries, "processes.log");
        ASSERT_NE(nullptr, keys);
        EXPECT_GT(keys->data.size(), 256u);
        ASSERT_NE(nullptr, processes);
        EXPECT_NE(std::string::npos, processes->data.find("/Bin/mark-" + run.own + "\n"))
            << processes->data;
        EXPECT_EQ(std::string::npos, processes->data.find("/Bin/mark-" + run.other + "\n"))
            << processes->data;
    }
    // Nothing of either run stays in the work folder.
    EXPECT_EQ(std::vector<std::string>{}, TestRun::ListFiles(fixture.WorkFolder()));
    std::error_code error;
    EXPECT_TRUE(std::filesystem::is_empty(fixture.WorkFolder(), error));
}
