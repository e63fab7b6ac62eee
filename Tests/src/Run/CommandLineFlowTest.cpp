// The command-line flow as a subprocess over the fixture layout: exit statuses, the exact lines on
// standard error for each failure, the progress lines and the intermediate report file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "RunSupport.h"

namespace {

using TestRun::Environment;
using TestRun::FixtureRun;
using TestRun::ListFiles;
using TestRun::Outcome;

const char kProgress[] = "=== Vellicor 1.1.0.85 ===\n"
                         "\n"
                         "Gathering system summary data. This may take a few minutes...\n"
                         "Gathering process info...\n"
                         "Gathering registry info...\n"
                         "Gathering from directories...\n"
                         "Processing found data...\n"
                         "Building file list...\n"
                         "Preparing data for archiving...\n";

// The run's standard output: the progress lines, then the archive step's own lines.
bool StartsWithProgress(const std::string& out)
{
    return out.rfind(std::string(kProgress) + "Archiving Logs...\n", 0) == 0 &&
           out.find("\nLog collection complete.\n") != std::string::npos;
}

// The folder holds nothing but one output archive.
bool HoldsOnlyTheArchive(const std::string& folder)
{
    const std::vector<std::string> files = ListFiles(folder);
    return files.size() == 1 && files[0].rfind("KestraveLogs-", 0) == 0 &&
           files[0].size() == std::string("KestraveLogs-2026-12-18.120000.zip").size();
}

} // namespace

TEST(CommonMain, PlainRunPrintsTheProgressAndLeavesNothingBehind)
{
    FixtureRun fixture;
    const Outcome run = fixture.RunCollector({});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(StartsWithProgress(run.out)) << run.out;
    // The intermediate report file and the run's own files are gone after a finished run; the
    // archive is left on the Desktop.
    EXPECT_TRUE(HoldsOnlyTheArchive(fixture.Desktop()));
    EXPECT_EQ(ListFiles(fixture.WorkFolder()), std::vector<std::string>{});
}

TEST(CommonMain, VerboseRunShowsTheInstallFoldersTheDatabasesName)
{
    FixtureRun fixture;
    const Outcome run = fixture.RunCollector({"-v"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\nagent.db dependency: " + fixture.Root() +
                           "/Applications/Varnhold Realms\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\nagent.db dependency: " + fixture.Install() + "\n"),
              std::string::npos);
    // Information lines appear only with -v.
    EXPECT_EQ(fixture.RunCollector({}).out.find("agent.db dependency"), std::string::npos);
}

namespace {

// One row of the failure table: every row is a test of its own, so that rows run in parallel.
struct FailureCase
{
    const char* name;
    std::vector<std::string> arguments;
    // Prepares the layout and returns the environment changes of the case.
    std::function<Environment(FixtureRun&)> prepare;
    // The expected standard error, given the layout.
    std::function<std::string(const FixtureRun&)> err;
    int status;
};

std::vector<FailureCase> FailureCases()
{
    auto none = [](FixtureRun&) { return Environment{}; };
    auto text = [](const char* t) { return [t](const FixtureRun&) { return std::string(t); }; };

    return {
        {"size 0", {"-s", "0"}, none, text("FATAL ERROR: Failed to set max file size: 0\n"), 255},
        {"size not a number",
         {"-s", "abc"},
         none,
         text("FATAL ERROR: Failed to set max file size: abc\n"),
         255},
        {"size with a suffix", {"-s", "100k"}, none, text(""), 0},
        {"no-prompt", {"-n"}, none, text(""), 0},
        {"output in a missing folder",
         {"-o", "missing/report.html"},
         none,
         text("WARNING: fopen(missing/report.html, wb) failed, errno=2\n"
              "FATAL ERROR: SetOutputFilename(missing/report.html) failed\n"),
         255},
        {"a folder of the old intermediate name in the way",
         {},
         [](FixtureRun& f) {
             std::filesystem::create_directories(f.Desktop() + "/System.TEMP");
             return Environment{};
         },
         text(""),
         0},
        {"unknown option ends the options", {"--bogus", "/a/Interface/b"}, none, text(""), 0},
        {"missing folder",
         {"/a/Interface/b"},
         none,
         text("WARNING: Cannot collect /a/Interface/b: No such file or directory\n"),
         0},
        {"empty folder", {""}, none, text("WARNING: Vellicor::AddFolder() failed\n"), 0},
        {"default folder refused",
         {},
         [](FixtureRun& f) {
             return Environment{{"XDG_DATA_HOME", f.Dir() + "/Interface/share"}};
         },
         text("FATAL ERROR: Vellicor::Initialize(0) failed\n"),
         255},
        {"work folder cannot be made",
         {},
         [](FixtureRun& f) {
             f.Tree().File("home/.local/share/Vellicor", "a file");
             return Environment{};
         },
         [](const FixtureRun& f) {
             return "WARNING: Failed to create the work folder " + f.WorkFolder() +
                    ": Not a directory\nWARNING: No work folder: the process list is not "
                    "collected\nWARNING: No "
                    "work folder: keys.log is not written\n";
         },
         0},
        {"Desktop is a file",
         {},
         [](FixtureRun& f) {
             std::filesystem::remove(f.Desktop());
             f.Tree().File("home/Desktop", "a file");
             return Environment{};
         },
         [](const FixtureRun& f) {
             return "vellicor: cannot create the Desktop folder " + f.Desktop() +
                    ": Not a directory\n";
         },
         1},
    };
}

void PrintTo(const FailureCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class CommonMainFailure : public ::testing::TestWithParam<FailureCase>
{};

TEST_P(CommonMainFailure, Row)
{
    const FailureCase& c = GetParam();
    FixtureRun fixture;
    const Environment changes = c.prepare(fixture);
    const Outcome run = fixture.RunCollector(c.arguments, changes);
    EXPECT_EQ(run.err, c.err(fixture));
    EXPECT_EQ(run.exitStatus, c.status);
    if (c.status == 0) {
        EXPECT_EQ(ListFiles(fixture.WorkFolder()), std::vector<std::string>{});
    }
    // A fatal error leaves no report file of the run's on the Desktop.
    if (c.status == 255) {
        EXPECT_EQ(ListFiles(fixture.Desktop()), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(CommonMain, CommonMainFailure, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

TEST(CommonMain, FatalOptionErrorAndTheHelpOptionsRunNothingAndLeaveNothing)
{
    FixtureRun fixture;
    const Outcome run = fixture.RunCollector({"-s", "0"});
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ListFiles(fixture.Desktop()), std::vector<std::string>{});
    // The help texts end the process in the option parser, before the report file is made.
    for (const char* option : {"--help", "--usage", "-?"}) {
        SCOPED_TRACE(option);
        const Outcome help = fixture.RunCollector({option});
        EXPECT_EQ(help.exitStatus, 0);
        EXPECT_NE(help.out.find("--size=bytes"), std::string::npos) << help.out;
        EXPECT_EQ(ListFiles(fixture.Desktop()), std::vector<std::string>{});
    }
}

TEST(CommonMain, ReadOnlyDesktopNamesTheFolderAndTheReasonWithStatusOne)
{
    FixtureRun fixture;
    // A read-only file system on the Desktop, in a mount namespace of the run's own.
    const std::string mounted = fixture.Dir() + "/mounted";
    const Outcome run = TestRun::Run(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "mount -t tmpfs -o ro,size=64k tmpfs \"$1\" 2>/dev/null || exit 0; : >\"$2\"; "
         "exec \"$0\"",
         VELLICOR_EXECUTABLE, fixture.Desktop(), mounted},
        fixture.FixtureEnvironment());
    if (!std::filesystem::exists(mounted))
        GTEST_SKIP() << "mounting a file system is not permitted here";
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "vellicor: cannot create the report file in " + fixture.Desktop() +
                           ": Read-only file system\n");
}

TEST(CommonMain, DesktopIsAFileRunsNothing)
{
    FixtureRun fixture;
    std::filesystem::remove(fixture.Desktop());
    fixture.Tree().File("home/Desktop", "a file");
    const Outcome run = fixture.RunCollector({});
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(fixture.WorkFolder()));
}

TEST(CommonMain, OutputOptionsReplaceTheIntermediateFile)
{
    for (const char* name : {"./System.TEMP", "System.TEMP", "other.html"}) {
        SCOPED_TRACE(name);
        FixtureRun fixture;
        const Outcome run = fixture.RunCollector({"-o", name});
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(HoldsOnlyTheArchive(fixture.Desktop()));
    }
}

TEST(CommonMain, WithoutHomeTheUserFoldersStillComeFromTheirVariables)
{
    FixtureRun fixture;
    const std::string desktop = fixture.Dir() + "/elsewhere/My Desktop";
    fixture.Tree().File("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"" + desktop + "\"\n");
    const Outcome run = fixture.RunCollector(
        {}, {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", fixture.Dir() + "/config"}});
    EXPECT_EQ(run.exitStatus, 0);
    // The launcher's preferences live in the fixture's own configuration folder, not in this one.
    EXPECT_EQ(run.err, "WARNING: Failed to read desired registry value\n");
    EXPECT_TRUE(StartsWithProgress(run.out)) << run.out;
    // The Desktop named by the user-dirs file was made and used as the working directory.
    EXPECT_TRUE(std::filesystem::is_directory(desktop));
    EXPECT_TRUE(HoldsOnlyTheArchive(desktop));
}
