// The collector's window under display servers of the test's own, as a user meets them: an X
// server that accepts the connection and never answers (a stopped Xvfb), a Wayland compositor
// that dies during the run and after it, a Desktop that cannot be made, and warnings among the
// progress lines. The window's text is read through the accessibility tree; the terminal run of
// the same tree is the reference for its lines and the status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DisplayServers.h"
#include "Noise.h"
#include "Run/RunSupport.h"
#include "Support/ChildProcess.h"
#include "Support/WaitFor.h"
#include "ZipContents.h"

namespace {

using ShellTest::DbusSession;
using ShellTest::WaylandServer;
using ShellTest::XServer;

// The fixture's environment with the X display and the D-Bus session given, and no Wayland.
TestSupport::Environment OnX(const TestRun::FixtureRun& fixture, const std::string& display,
                             const DbusSession& bus)
{
    TestSupport::Environment environment = fixture.FixtureEnvironment();
    environment["DISPLAY"] = display;
    environment["WAYLAND_DISPLAY"] = std::nullopt;
    environment["GDK_BACKEND"] = std::nullopt;
    environment["NO_AT_BRIDGE"] = std::nullopt;
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.Address();
    return environment;
}

// The same with the compositor alone.
TestSupport::Environment OnWayland(const TestRun::FixtureRun& fixture, const WaylandServer& server,
                                   const DbusSession& bus)
{
    TestSupport::Environment environment = fixture.FixtureEnvironment();
    environment["XDG_RUNTIME_DIR"] = server.RuntimeFolder();
    environment["WAYLAND_DISPLAY"] = server.Socket();
    environment["DISPLAY"] = std::nullopt;
    environment["GDK_BACKEND"] = std::nullopt;
    environment["NO_AT_BRIDGE"] = std::string("1");
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.Address();
    return environment;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Files that take the single-threaded archive step seconds to deflate.
void AddSlowFiles(TestRun::FixtureRun* fixture)
{
    for (int i = 0; i < 24; ++i)
        fixture->Tree().File("root/Applications/Astravex II/Logs/big-" + std::to_string(i) + ".log",
                             TestCollector::Noise(2500000, static_cast<uint64_t>(i) + 1));
}

bool ArchiveBegun(const TestRun::FixtureRun& fixture)
{
    for (const std::string& name : TestRun::ListFiles(fixture.Desktop()))
        if (Contains(name, "KestraveLogs-"))
            return true;
    return false;
}

// The run is over: the finished archive is the only file left on the Desktop.
bool RunOver(const TestRun::FixtureRun& fixture)
{
    return TestRun::ListFiles(fixture.Desktop()).size() == 1 &&
           ShellTest::FinishedArchive(fixture.Desktop()) != "";
}

// The finished archive on the Desktop, checked whole by the outside readers; "" (a failure) when
// there is none.
std::string ExpectWholeArchive(const TestRun::FixtureRun& fixture)
{
    const std::string archive = ShellTest::FinishedArchive(fixture.Desktop());
    EXPECT_NE("", archive);
    if (archive.empty())
        return archive;
    std::string why;
    EXPECT_TRUE(TestCollector::OutsideReadersAgree(archive, -1, &why)) << why;
    return archive;
}

// A run that ended in the terminal: its own status, the line, the completion block on standard
// output, and nothing on the Desktop but one whole archive.
void ExpectEndedInTheTerminal(const TestRun::FixtureRun& fixture,
                              const TestSupport::ChildResult& result, const std::string& line)
{
    EXPECT_TRUE(result.ExitedWith(0)) << result.status << " timed out " << result.timedOut << "\n"
                                      << result.err;
    EXPECT_TRUE(Contains(result.err, line)) << result.err;
    EXPECT_TRUE(Contains(result.out, "\nLog collection complete.\n")) << result.out;
    const std::string archive = ExpectWholeArchive(fixture);
    if (archive.empty())
        return;
    EXPECT_TRUE(Contains(result.out, "  File: " + archive + "\n")) << result.out;
    EXPECT_EQ(std::vector<std::string>{archive.substr(fixture.Desktop().size() + 1)},
              TestRun::ListFiles(fixture.Desktop()));
}

TEST(DisplayServer, AStoppedXServerIsNotWaitedForAndTheRunGoesOnInTheTerminal)
{
    XServer server;
    if (server.Display().empty())
        GTEST_SKIP() << server.Why();
    DbusSession bus;
    TestRun::FixtureRun fixture;
    // It takes connections and never answers them.
    ASSERT_EQ(0, kill(server.Pid(), SIGSTOP));
    TestSupport::ChildOptions options;
    options.environment = OnX(fixture, server.Display(), bus);
    options.limit = std::chrono::seconds(60);
    const auto start = std::chrono::steady_clock::now();
    const TestSupport::ChildResult result = TestSupport::RunChild(VELLICOR_EXECUTABLE, {}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    ExpectEndedInTheTerminal(fixture, result,
                             "vellicor: the display does not answer; the run goes on here\n");
    // Three seconds of waiting for the display, then the run itself.
    EXPECT_LT(took, std::chrono::seconds(50));
}

TEST(DisplayServer, ASilentCompositorLeavesTheWindowToTheXDisplayThatGdkBackendAllows)
{
    WaylandServer compositor;
    if (!compositor.Up())
        GTEST_SKIP() << compositor.Why();
    XServer server;
    if (server.Display().empty())
        GTEST_SKIP() << server.Why();
    DbusSession bus;
    TestRun::FixtureRun fixture;
    // It takes connections and never answers them.
    ASSERT_EQ(0, kill(compositor.Pid(), SIGSTOP));
    for (const char* backend : {"wayland,x11", "*"}) {
        SCOPED_TRACE(backend);
        TestSupport::ChildOptions options;
        options.environment = OnWayland(fixture, compositor, bus);
        options.environment["DISPLAY"] = server.Display();
        options.environment["GDK_BACKEND"] = std::string(backend);
        options.limit = std::chrono::minutes(2);
        TestSupport::Child run(VELLICOR_EXECUTABLE, {}, options);
        ASSERT_GT(run.Pid(), 0);
        const bool shown =
            TestSupport::WaitFor([&] { return ShellTest::CollectorWindowOnX(server.Display()); },
                                 std::chrono::seconds(60), std::chrono::milliseconds(50));
        const bool over =
            TestSupport::WaitFor([&] { return RunOver(fixture); }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(20));
        const bool closed = ShellTest::CloseCollectorWindow(server.Display());
        const TestSupport::ChildResult result = run.Wait();
        EXPECT_TRUE(shown) << result.err;
        EXPECT_TRUE(over) << result.err;
        EXPECT_TRUE(closed);
        EXPECT_TRUE(result.ExitedWith(0)) << result.status << "\n" << result.err;
        EXPECT_FALSE(Contains(result.err, "does not answer")) << result.err;
        for (const std::string& name : TestRun::ListFiles(fixture.Desktop()))
            unlink((fixture.Desktop() + "/" + name).c_str());
    }
}

TEST(DisplayServer, ACompositorKilledMidRunLetsTheRunEndInTheTerminalWithAWholeArchive)
{
    WaylandServer server;
    if (!server.Up())
        GTEST_SKIP() << server.Why();
    DbusSession bus;
    TestRun::FixtureRun fixture;
    AddSlowFiles(&fixture);
    TestSupport::ChildOptions options;
    options.environment = OnWayland(fixture, server, bus);
    options.environment["VELLICOR_ARCHIVE_WORKERS"] = std::string("1");
    options.limit = std::chrono::minutes(2);
    TestSupport::Child run(VELLICOR_EXECUTABLE, {"-s", "1000000000"}, options);
    ASSERT_GT(run.Pid(), 0);
    const bool begun = TestSupport::WaitFor([&] { return ArchiveBegun(fixture); },
                                            std::chrono::minutes(2), std::chrono::milliseconds(20));
    usleep(300000);
    server.Kill();
    const TestSupport::ChildResult result = run.Wait();
    ASSERT_TRUE(begun) << result.err;
    ExpectEndedInTheTerminal(fixture, result,
                             "vellicor: lost the connection to the display; the run goes on "
                             "here\n");
}

TEST(DisplayServer, ACompositorKilledAfterTheRunEndsWithTheRunsOwnStatus)
{
    WaylandServer server;
    if (!server.Up())
        GTEST_SKIP() << server.Why();
    DbusSession bus;
    TestRun::FixtureRun fixture;
    TestSupport::ChildOptions options;
    options.environment = OnWayland(fixture, server, bus);
    options.limit = std::chrono::minutes(2);
    TestSupport::Child run(VELLICOR_EXECUTABLE, {}, options);
    ASSERT_GT(run.Pid(), 0);
    const bool over = TestSupport::WaitFor([&] { return RunOver(fixture); },
                                           std::chrono::seconds(90), std::chrono::milliseconds(20));
    // The finished window stays open: the program is still there.
    usleep(500000);
    const bool stillRunning = waitpid(run.Pid(), nullptr, WNOHANG) == 0;
    server.Kill();
    const TestSupport::ChildResult result = run.Wait();
    ASSERT_TRUE(over) << result.err;
    EXPECT_TRUE(stillRunning);
    EXPECT_TRUE(result.ExitedWith(0)) << result.status << "\n" << result.err;
    EXPECT_TRUE(Contains(result.err, "vellicor: lost the connection to the display; the run goes "
                                     "on here\n"))
        << result.err;
    ExpectWholeArchive(fixture);
}

TEST(DisplayServer, AnXServerLostWhileTheWindowSaysTheDesktopCannotBeMadeEndsWithStatusOne)
{
    XServer server;
    if (server.Display().empty())
        GTEST_SKIP() << server.Why();
    DbusSession bus;
    TestRun::FixtureRun fixture;
    rmdir(fixture.Desktop().c_str());
    fixture.Tree().File("home/Desktop", "a file where the Desktop should be\n");
    TestSupport::ChildOptions options;
    options.environment = OnX(fixture, server.Display(), bus);
    options.environment["NO_AT_BRIDGE"] = std::string("1");
    options.limit = std::chrono::minutes(2);
    TestSupport::Child run(VELLICOR_EXECUTABLE, {}, options);
    ASSERT_GT(run.Pid(), 0);
    const bool shown =
        TestSupport::WaitFor([&] { return ShellTest::CollectorWindowOnX(server.Display()); },
                             std::chrono::seconds(60), std::chrono::milliseconds(50));
    // The window shows why nothing runs; then the display goes.
    usleep(300000);
    kill(server.Pid(), SIGKILL);
    const TestSupport::ChildResult result = run.Wait();
    ASSERT_TRUE(shown) << result.err;
    EXPECT_TRUE(result.ExitedWith(1)) << result.status << "\n" << result.err;
    EXPECT_TRUE(Contains(result.err, "vellicor: lost the connection to the display; the run goes "
                                     "on here\n"))
        << result.err;
}

// The tests that read the window's text: an X server and a D-Bus session of their own, and the
// accessibility reader.
class AccessibleWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!ShellTest::AccessibilityReaderInstalled())
            GTEST_SKIP() << "no accessibility reader (python3-pyatspi)";
        if (m_server.Display().empty())
            GTEST_SKIP() << m_server.Why();
        if (m_bus.Address().empty())
            GTEST_SKIP() << "no D-Bus session";
    }

    struct WindowRun
    {
        std::optional<std::string> text; // the window's text once `ready` held (or the last read)
        bool closed = false;
        TestSupport::ChildResult result;
    };

    // Runs the collector over the fixture in a window, reads the window's text until `ready`
    // holds for it, closes the window and waits for the program.
    WindowRun RunInWindow(const TestRun::FixtureRun& fixture,
                          const std::vector<std::string>& arguments,
                          const std::function<bool(const std::string&)>& ready)
    {
        const TestSupport::Environment environment = OnX(fixture, m_server.Display(), m_bus);
        TestSupport::ChildOptions options;
        options.environment = environment;
        options.limit = std::chrono::minutes(2);
        TestSupport::Child run(VELLICOR_EXECUTABLE, arguments, options);
        WindowRun outcome;
        if (run.Pid() > 0)
            TestSupport::WaitFor(
                [&] {
                    outcome.text = ShellTest::AccessibleWindowText(environment, run.Pid());
                    return outcome.text && ready(*outcome.text);
                },
                std::chrono::seconds(60), std::chrono::milliseconds(200));
        outcome.closed = ShellTest::CloseCollectorWindow(m_server.Display());
        outcome.result = run.Wait();
        return outcome;
    }

    XServer m_server;
    DbusSession m_bus;
};

TEST_F(AccessibleWindow, ADesktopThatIsAFileGivesTheTerminalsLineAndStatusInTheWindow)
{
    TestRun::FixtureRun fixture;
    rmdir(fixture.Desktop().c_str());
    fixture.Tree().File("home/Desktop", "a file where the Desktop should be\n");
    // The terminal run of the same tree: its line and its status.
    const TestRun::Outcome terminal = fixture.RunCollector({});
    ASSERT_EQ(1, terminal.exitStatus) << terminal.err;
    ASSERT_TRUE(
        Contains(terminal.err, "vellicor: cannot create the Desktop folder " + fixture.Desktop()))
        << terminal.err;

    const WindowRun window = RunInWindow(
        fixture, {}, [](const std::string& shown) { return Contains(shown, "Desktop folder"); });
    ASSERT_TRUE(window.text.has_value()) << window.result.err;
    EXPECT_EQ(terminal.err, *window.text);
    EXPECT_TRUE(window.closed);
    EXPECT_TRUE(window.result.ExitedWith(1)) << window.result.status << "\n" << window.result.err;
    EXPECT_EQ("", window.result.out);
}

// The lines of the text.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The line before and the line after the first that is `line` ("" at either end); nullopt when
// no line is.
std::optional<std::pair<std::string, std::string>> Neighbours(const std::string& text,
                                                              const std::string& line)
{
    const std::vector<std::string> lines = Lines(text);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line)
            return std::make_pair(i > 0 ? lines[i - 1] : "",
                                  i + 1 < lines.size() ? lines[i + 1] : "");
    return std::nullopt;
}

TEST_F(AccessibleWindow, TheWindowShowsWarningsInTheOrderTheRunWroteThem)
{
    TestRun::FixtureRun fixture;
    // An empty folder argument: its warning comes before the first progress line.
    const std::string empty;
    // The terminal's order: both streams into one, as 2>&1 gives them.
    const TestRun::Outcome terminal =
        fixture.RunCollectorUnder({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"}, {"-v", empty});
    ASSERT_EQ(0, terminal.exitStatus) << terminal.out;
    const std::string warning = "WARNING: Vellicor::AddFolder() failed";
    const auto around = Neighbours(terminal.out, warning);
    ASSERT_TRUE(around.has_value()) << terminal.out;
    for (const std::string& name : TestRun::ListFiles(fixture.Desktop()))
        unlink((fixture.Desktop() + "/" + name).c_str());

    const WindowRun window = RunInWindow(fixture, {"-v", empty}, [](const std::string& shown) {
        return Contains(shown, "\nLog collection complete.\n") && Contains(shown, "  File: ");
    });
    ASSERT_TRUE(window.text.has_value()) << window.result.err;
    EXPECT_TRUE(window.result.ExitedWith(0)) << window.result.status << "\n" << window.result.err;
    const std::string& text = *window.text;
    // The warning stands between the lines it stands between in the terminal, and the window
    // holds as many lines as the terminal printed.
    EXPECT_EQ(around, Neighbours(text, warning)) << text;
    EXPECT_EQ(Lines(terminal.out).size(), Lines(text).size()) << text;
}

} // namespace
