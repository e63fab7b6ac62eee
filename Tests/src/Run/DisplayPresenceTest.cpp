// Whether a display may be there, from the environment alone: any display variable (even empty)
// leaves it to GTK, and so does the default Wayland socket in the runtime folder; only with none of
// them is the window never tried.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Run/DisplayPresence.h"
#include "RunSupport.h"
#include "Support/ChildProcess.h"
#include "Support/ScopedEnv.h"
#include "Support/TempFolder.h"

namespace {

using TestSupport::ScopedEnv;
using TestSupport::TempFolder;

const char* const kDisplayVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET",
                                         "GDK_BACKEND", "XDG_RUNTIME_DIR"};

// Clears every variable the decision reads for the life of the object.
struct NoDisplayEnvironment
{
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
    NoDisplayEnvironment()
    {
        for (const char* name : kDisplayVariables)
            cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    }
};

// A listening Unix socket at the path, as a compositor leaves it.
int ListenAt(const std::string& path)
{
    const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (descriptor < 0 || bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        listen(descriptor, 1))
        ADD_FAILURE() << "cannot listen at " << path;
    return descriptor;
}

TEST(DisplayPresence, AnyDisplayVariableEvenEmptyLeavesItToTheDisplayLibrary)
{
    struct Row
    {
        const char* name;
        const char* value;
    };
    const Row rows[] = {{"DISPLAY", ":0"},         {"DISPLAY", ""},
                        {"WAYLAND_DISPLAY", "wl"}, {"WAYLAND_DISPLAY", ""},
                        {"WAYLAND_SOCKET", "3"},   {"GDK_BACKEND", "broadway"}};
    for (const Row& row : rows) {
        NoDisplayEnvironment none;
        ScopedEnv set(row.name, row.value);
        EXPECT_TRUE(Vellicor::DisplayMayOpen()) << row.name << "=" << row.value;
    }
}

TEST(DisplayPresence, WithoutVariablesOnlyTheDefaultWaylandSocketCounts)
{
    NoDisplayEnvironment none;
    EXPECT_FALSE(Vellicor::DisplayMayOpen());

    TempFolder runtime;
    ScopedEnv runtimeFolder("XDG_RUNTIME_DIR", runtime.Root().c_str());
    runtime.File("wayland-1");
    runtime.Folder("wayland-0.d");
    EXPECT_FALSE(Vellicor::DisplayMayOpen());

    const int socketDescriptor = ListenAt(runtime.Path("wayland-0"));
    EXPECT_TRUE(Vellicor::DisplayMayOpen());
    close(socketDescriptor);

    ScopedEnv missing("XDG_RUNTIME_DIR", runtime.Path("gone").c_str());
    EXPECT_FALSE(Vellicor::DisplayMayOpen());
}

TEST(DisplayPresence, ADefaultWaylandSocketThatNeverAnswersMeansTheTerminal)
{
    TestRun::FixtureRun fixture;
    TempFolder runtime;
    // A compositor's socket that takes connections and never says a word.
    const int socketDescriptor = ListenAt(runtime.Path("wayland-0"));
    TestSupport::ChildOptions options;
    options.environment = fixture.FixtureEnvironment();
    for (const char* name : kDisplayVariables)
        options.environment[name] = std::nullopt;
    options.environment["XDG_RUNTIME_DIR"] = runtime.Root();
    options.limit = std::chrono::seconds(90);
    const TestSupport::ChildResult run = TestSupport::RunChild(VELLICOR_EXECUTABLE, {}, options);
    close(socketDescriptor);
    ASSERT_TRUE(run.Finished()) << "the run waited for the display";
    EXPECT_TRUE(run.ExitedWith(0)) << run.err;
    EXPECT_EQ("vellicor: the display does not answer; the run goes on here\n", run.err);
    EXPECT_NE(std::string::npos, run.out.find("\nLog collection complete.\n")) << run.out;
    const std::vector<std::string> files = TestRun::ListFiles(fixture.Desktop());
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(0u, files[0].rfind("KestraveLogs-", 0));
}

} // namespace
