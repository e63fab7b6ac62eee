// The one executable and its two faces: without a display it is the terminal front end and loads
// no graphical library, with one the flow runs behind the window (from the module beside the
// executable; without the module the terminal runs and says why), with its arguments unchanged and
// the Desktop as its working directory, and the window stays open after the run until it is
// closed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DisplayServers.h"
#include "Noise.h"
#include "ReportChecks.h"
#include "Run/RunSupport.h"
#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"
#include "Support/WaitFor.h"
#include "WindowTestSupport.h"
#include "ZipContents.h"

namespace {

using ShellTest::Shell;

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The display of this test, for a child that should open a window too.
TestRun::Environment WithDisplay(TestRun::Environment environment = {})
{
    const char* display = getenv("DISPLAY");
    environment["DISPLAY"] = display ? std::optional<std::string>(display) : std::nullopt;
    environment["NO_AT_BRIDGE"] = std::string(1, '1');
    return environment;
}

// The whole screen, as the user would see it; null when it cannot be read.
GdkPixbuf* Screen()
{
    GdkWindow* root = gdk_get_default_root_window();
    return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                      gdk_window_get_height(root));
}

bool SamePixels(GdkPixbuf* a, GdkPixbuf* b)
{
    if (!a || !b || gdk_pixbuf_get_byte_length(a) != gdk_pixbuf_get_byte_length(b))
        return false;
    return memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b),
                  gdk_pixbuf_get_byte_length(a)) == 0;
}

TEST_F(Shell, WithoutADisplayTheExecutableIsTheTerminalFrontEnd)
{
    // TestRun::Run removes DISPLAY and WAYLAND_DISPLAY.
    const TestRun::Outcome outcome = TestRun::Run({VELLICOR_EXECUTABLE, "-s", "0"}, {});
    EXPECT_EQ(outcome.exitStatus, 255);
    EXPECT_EQ(outcome.err, "FATAL ERROR: Failed to set max file size: 0\n");
}

TEST_F(Shell, WithoutADisplayNoGraphicalLibraryIsLoaded)
{
    // The loader names every library it opens when LD_DEBUG asks it to.
    const TestRun::Outcome outcome =
        TestRun::Run({VELLICOR_EXECUTABLE, "-s", "0"}, {{"LD_DEBUG", std::string("files")}});
    EXPECT_EQ(outcome.exitStatus, 255);
    EXPECT_NE(outcome.err.find("FATAL ERROR: Failed to set max file size: 0\n"), std::string::npos);
    EXPECT_NE(outcome.err.find("libc.so"), std::string::npos) << "no loader report";
    for (const char* library : {"libgtk-3", "libgdk-3", "vellicor-window"})
        EXPECT_EQ(outcome.err.find(library), std::string::npos) << library;
}

TEST_F(Shell, WithADisplayButNoWindowModuleTheTerminalRunsAndSaysWhy)
{
    // A copy of the executable without the module beside it.
    TestSupport::TempFolder folder;
    const std::string copy = folder.Path("vellicor");
    ASSERT_EQ(system(("cp '" + std::string(VELLICOR_EXECUTABLE) + "' '" + copy + "'").c_str()), 0);
    // The flow's fatal error (its report file cannot be opened) shows that the terminal ran it.
    TestRun::FixtureRun fixture;
    const std::string report = folder.Path("no such folder/report.html");
    TestRun::Environment environment = WithDisplay(fixture.FixtureEnvironment());
    const TestRun::Outcome outcome = TestRun::Run({copy, "-o", report}, environment);
    EXPECT_EQ(outcome.exitStatus, 255);
    EXPECT_EQ(outcome.err.rfind("vellicor: cannot load the window module: " + folder.Root() +
                                    "/vellicor-window.so: ",
                                0),
              0u)
        << outcome.err;
    EXPECT_NE(outcome.err.find("\nFATAL ERROR: SetOutputFilename(" + report + ") failed\n"),
              std::string::npos)
        << outcome.err;
}

TEST_F(Shell, WithADisplayHelpAndOptionErrorsReachTheTerminalBeforeAnyWindow)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {{{"-s", "0"}, 255}, {{"--help"}, 0}, {{"-?"}, 0}, {{"--usage"}, 0}};
    for (const Case& c : cases) {
        std::vector<std::string> argv = {VELLICOR_EXECUTABLE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        SCOPED_TRACE(argv.back());
        // The terminal's text and status are the reference; the loader names every library it
        // opens, and the window's module must not be one of them.
        const TestRun::Outcome terminal = TestRun::Run(argv, {});
        TestRun::Environment environment = WithDisplay();
        environment["LD_DEBUG"] = std::string("files");
        environment["LD_DEBUG_OUTPUT"] = std::nullopt;
        const TestRun::Outcome windowed = TestRun::Run(argv, environment);
        const TestRun::Outcome plain = TestRun::Run(argv, WithDisplay());
        EXPECT_EQ(terminal.exitStatus, c.status);
        EXPECT_EQ(plain.exitStatus, c.status);
        EXPECT_EQ(plain.out, terminal.out);
        EXPECT_EQ(plain.err, terminal.err);
        EXPECT_NE(terminal.out + terminal.err, "");
        EXPECT_NE(windowed.err.find("libc.so"), std::string::npos) << "no loader report";
        EXPECT_EQ(windowed.err.find("vellicor-window"), std::string::npos) << windowed.err;
    }
}

TEST_F(Shell, AFatalErrorOfTheRunInTheWindowAlsoReachesTheTerminal)
{
    // The report file cannot be opened: the flow's fatal error, once the window is open.
    TestRun::FixtureRun fixture;
    const std::string report = fixture.Tree().Path("no such folder/report.html");
    const TestRun::Outcome terminal = fixture.RunCollector({"-o", report});
    const TestRun::Outcome windowed = fixture.RunCollector({"-o", report}, WithDisplay());
    const std::string line = "FATAL ERROR: SetOutputFilename(" + report + ") failed\n";
    EXPECT_EQ(terminal.exitStatus, 255);
    EXPECT_NE(terminal.err.find(line), std::string::npos) << terminal.err;
    EXPECT_EQ(windowed.exitStatus, 255);
    EXPECT_NE(windowed.err.find(line), std::string::npos) << windowed.err;
}

TEST_F(Shell, AReportFileTheDesktopRefusesInTheWindowIsNamedOnTheTerminalToo)
{
    // A read-only file system on the Desktop, in a mount namespace of the run's own: the window
    // opens, and the flow ends at once for want of its report file.
    TestRun::FixtureRun fixture;
    const std::string mounted = fixture.Dir() + "/mounted";
    const std::vector<std::string> readOnlyDesktop = {
        "/usr/bin/unshare",
        "-m",
        "/bin/sh",
        "-c",
        "mount -t tmpfs -o ro,size=64k tmpfs \"$0\" 2>/dev/null || exit 0; : >\"$1\"; shift; "
        "exec \"$@\"",
        fixture.Desktop(),
        mounted};
    const TestRun::Outcome windowed = fixture.RunCollectorUnder(readOnlyDesktop, {}, WithDisplay());
    if (!Exists(mounted))
        GTEST_SKIP() << "mounting a file system is not permitted here";
    EXPECT_EQ(windowed.exitStatus, 1);
    EXPECT_NE(windowed.err.find("vellicor: cannot create the report file in " + fixture.Desktop() +
                                ": Read-only file system\n"),
              std::string::npos)
        << windowed.err;
}

TEST_F(Shell, AWindowRunEndsWithItsOwnStatusWithoutTheTestsLeakList)
{
    // As a user runs it from the sanitizer build: no suppressions given. What GTK keeps for the
    // life of the process must not turn the flow's status into the leak checker's.
    TestRun::FixtureRun fixture;
    TestRun::Environment environment = WithDisplay();
    environment["LSAN_OPTIONS"] = std::nullopt;
    const TestRun::Outcome outcome = fixture.RunCollector(
        {"-o", fixture.Tree().Path("no such folder/report.html")}, environment);
    EXPECT_EQ(outcome.exitStatus, 255) << outcome.err;
}

TEST_F(Shell, WindowedRunWritesTheArchiveOnTheDesktopAndStaysOpen)
{
    TestRun::FixtureRun fixture;
    TestSupport::ChildOptions options;
    options.environment = WithDisplay(fixture.FixtureEnvironment());
    options.environment.emplace("WAYLAND_DISPLAY", std::nullopt);
    TestSupport::Child run(VELLICOR_EXECUTABLE, {}, options);
    // This test collects the child itself (and takes its output at the end).
    const pid_t child = run.Pid();
    ASSERT_GT(child, 0);

    // The run is over when its intermediate report has been removed from the Desktop after the
    // archive was written there.
    const std::string desktop = fixture.Desktop();
    auto archive = [&] {
        for (const std::string& name : TestRun::ListFiles(desktop))
            if (name.rfind("KestraveLogs-", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".zip") == 0)
                return true;
        return false;
    };
    int status = 0;
    bool exitedEarly = false;
    bool finished = ShellTest::Pump(
        [&] {
            if (waitpid(child, &status, WNOHANG) == child)
                exitedEarly = true;
            return exitedEarly || (archive() && !Exists(desktop + "/System.TEMP"));
        },
        100000);
    // Once the screen no longer changes, the window shows the whole run: keep it for a reviewer.
    GdkPixbuf* shot = nullptr;
    bool steady = false;
    for (int turn = 0; finished && !exitedEarly && turn < 100 && !steady; ++turn) {
        usleep(100000);
        GdkPixbuf* next = Screen();
        steady = SamePixels(shot, next);
        if (shot)
            g_object_unref(shot);
        shot = next;
    }
    bool saved = false;
    if (shot) {
        saved = gdk_pixbuf_save(shot, VELLICOR_SCREENSHOT_PATH, "png", nullptr, nullptr);
        g_object_unref(shot);
    }
    // The window stays open after the run: the process is still there until it is closed.
    const bool stillRunning = !exitedEarly && waitpid(child, &status, WNOHANG) == 0;
    if (!exitedEarly) {
        kill(child, SIGTERM);
        waitpid(child, &status, 0);
    }
    const TestSupport::ChildResult output = run.Release();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(exitedEarly) << "status " << status << "\n" << output.err;
    EXPECT_TRUE(stillRunning);
    EXPECT_TRUE(archive());
    EXPECT_TRUE(steady);
    EXPECT_TRUE(saved);
}

// The run's finished archive on the Desktop ("" while there is none).
std::string FinishedArchive(const TestRun::FixtureRun& fixture)
{
    return ShellTest::FinishedArchive(fixture.Desktop());
}

// Whether the display shows a window titled "Vellicor".
bool CollectorWindowShown(const std::string& display)
{
    return TestCollector::RunCommand("DISPLAY=" + TestCollector::ShellQuote(display) +
                                     " xwininfo -root -tree 2>/dev/null")
               .find("\"Vellicor\"") != std::string::npos;
}

TEST_F(Shell, ClosedStandardStreamsStillGiveTheWindowAndASoundArchive)
{
    TestRun::FixtureRun fixture;
    const char* display = getenv("DISPLAY");
    ASSERT_NE(nullptr, display);
    for (const char* closing : {"1>&-", "2>&-", "1>&- 2>&-"}) {
        SCOPED_TRACE(closing);
        TestSupport::ChildOptions options;
        options.environment = WithDisplay(fixture.FixtureEnvironment());
        options.environment["WAYLAND_DISPLAY"] = std::nullopt;
        TestSupport::Child run(
            "/bin/sh", {"-c", std::string("exec \"$0\" ") + closing, VELLICOR_EXECUTABLE}, options);
        ASSERT_GT(run.Pid(), 0);
        const bool shown = TestSupport::WaitFor(
            [&] { return FinishedArchive(fixture) != "" && CollectorWindowShown(display); },
            std::chrono::seconds(60), std::chrono::milliseconds(50));
        // The window stays open after the run: the program is still there until it is closed.
        const bool stillRunning = waitpid(run.Pid(), nullptr, WNOHANG) == 0;
        kill(run.Pid(), SIGTERM);
        const TestSupport::ChildResult result = run.Wait();
        EXPECT_TRUE(shown) << result.out << result.err;
        EXPECT_TRUE(stillRunning);
        const std::string archive = FinishedArchive(fixture);
        ASSERT_NE("", archive);
        std::string why;
        EXPECT_TRUE(TestCollector::OutsideReadersAgree(archive, -1, &why)) << why;
        std::vector<TestCollector::ZipEntry> entries;
        ASSERT_TRUE(TestCollector::ReadZip(archive, &entries));
        ASSERT_FALSE(entries.empty());
        EXPECT_TRUE(TestCollector::WellFormed(entries[0].data));
        for (const std::string& name : TestRun::ListFiles(fixture.Desktop()))
            unlink((fixture.Desktop() + "/" + name).c_str());
    }
}

TEST_F(Shell, LosingTheXServerMidRunLetsTheRunEndInTheTerminalWithAWholeArchive)
{
    TestRun::FixtureRun fixture;
    // 60 MB that does not compress, deflated by one thread: the archive takes seconds to write.
    for (int i = 0; i < 24; ++i)
        fixture.Tree().File("root/Applications/Astravex II/Logs/big-" + std::to_string(i) + ".log",
                            TestCollector::Noise(2500000, static_cast<uint64_t>(i) + 1));
    // An X server of the test's own, on a display number it picks itself.
    ShellTest::XServer server;
    ASSERT_NE("", server.Display()) << server.Why();
    TestSupport::ChildOptions options;
    options.environment = fixture.FixtureEnvironment();
    options.environment["DISPLAY"] = server.Display();
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    options.environment["NO_AT_BRIDGE"] = std::string("1");
    options.environment["VELLICOR_ARCHIVE_WORKERS"] = std::string("1");
    TestSupport::Child run(VELLICOR_EXECUTABLE, {"-s", "1000000000"}, options);
    ASSERT_GT(run.Pid(), 0);
    const bool begun = TestSupport::WaitFor(
        [&] {
            for (const std::string& name : TestRun::ListFiles(fixture.Desktop()))
                if (name.find("KestraveLogs-") != std::string::npos)
                    return true;
            return false;
        },
        std::chrono::minutes(2));
    usleep(300000);
    kill(server.Pid(), SIGTERM);
    const TestSupport::ChildResult result = run.Wait();
    ASSERT_TRUE(begun);
    EXPECT_TRUE(result.ExitedWith(0)) << result.status << "\n" << result.err;
    EXPECT_NE(std::string::npos,
              result.err.find("vellicor: lost the connection to the display; the run goes on "
                              "here\n"))
        << result.err;
    // The rest of the run was written to the terminal, the completion block last.
    EXPECT_NE(std::string::npos, result.out.find("\nLog collection complete.\n")) << result.out;
    const std::string archive = FinishedArchive(fixture);
    ASSERT_NE("", archive);
    EXPECT_NE(std::string::npos, result.out.find("  File: " + archive + "\n"));
    EXPECT_EQ(std::vector<std::string>{archive.substr(fixture.Desktop().size() + 1)},
              TestRun::ListFiles(fixture.Desktop()));
    std::string why;
    EXPECT_TRUE(TestCollector::OutsideReadersAgree(archive, -1, &why)) << why;
}

} // namespace

// Interrupted while the finished window stays open: the archive is complete and stays, and the
// line says so and names it rather than claiming it was removed.
TEST_F(Shell, AnInterruptionAfterTheRunKeepsTheArchiveAndSaysItIsComplete)
{
    TestRun::FixtureRun fixture;
    const char* display = getenv("DISPLAY");
    ASSERT_NE(nullptr, display);
    TestSupport::ChildOptions options;
    options.environment = WithDisplay(fixture.FixtureEnvironment());
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    TestSupport::Child run(VELLICOR_EXECUTABLE, {}, options);
    ASSERT_GT(run.Pid(), 0);
    // The run is over once its report has left the Desktop beside the finished archive.
    const auto over = [&] {
        const std::vector<std::string> names = TestRun::ListFiles(fixture.Desktop());
        return FinishedArchive(fixture) != "" && names.size() == 1 && CollectorWindowShown(display);
    };
    const bool finished =
        TestSupport::WaitFor(over, std::chrono::seconds(60), std::chrono::milliseconds(50));
    kill(run.Pid(), SIGINT);
    const TestSupport::ChildResult result = run.Wait();
    ASSERT_TRUE(finished) << result.out << result.err;
    EXPECT_TRUE(result.ExitedWith(128 + SIGINT)) << result.status << "\n" << result.err;
    const std::string archive = FinishedArchive(fixture);
    ASSERT_NE("", archive);
    EXPECT_NE(std::string::npos, result.err.find("vellicor: interrupted by SIGINT: its archive " +
                                                 archive + " is complete.\n"))
        << result.err;
    EXPECT_EQ(std::string::npos, result.err.find("removed")) << result.err;
    std::string why;
    EXPECT_TRUE(TestCollector::OutsideReadersAgree(archive, -1, &why)) << why;
}
