// The test's own display servers and D-Bus session, the accessibility reader and the X close.
#include "DisplayServers.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "Run/RunSupport.h"
#include "Support/WaitFor.h"

namespace ShellTest {
namespace {

// A file that does not exist yet reads as an empty string, the same as an empty file, so the wait
// loops below can poll a path before its writer has created it.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool Running(TestSupport::Child& child)
{
    // With WNOHANG, waitpid gives 0 while the child still runs. For a child that has ended, this
    // call itself collects it, and later calls give -1, so the answer stays false.
    return child.Pid() > 0 && waitpid(child.Pid(), nullptr, WNOHANG) == 0;
}

// The first line of the file once it is whole ("" until then).
std::string FirstLine(const std::string& path)
{
    const std::string text = ReadAll(path);
    const size_t end = text.find('\n');
    // The newline marks the line as complete: "1" read halfway through the writing of "12\n" gives
    // "", not display 1.
    return end == std::string::npos ? "" : text.substr(0, end);
}

// Every window below `window` whose WM_NAME is "Vellicor".
void CollectorWindows(::Display* display, Window window, std::vector<Window>* found)
{
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
        if (strcmp(name, "Vellicor") == 0)
            found->push_back(window);
        XFree(name);
    }
    Window root;
    Window parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    // The search goes through the whole tree because a window manager may put a client's window
    // inside a frame of its own, so the title need not sit directly below the root.
    for (unsigned i = 0; i < count; ++i)
        CollectorWindows(display, children[i], found);
    if (children)
        XFree(children);
}

std::vector<Window> CollectorWindows(::Display* display)
{
    std::vector<Window> found;
    CollectorWindows(display, DefaultRootWindow(display), &found);
    return found;
}

} // namespace

XServer::XServer()
{
    const std::string numberFile = m_folder.Path("display");
    // Xvfb writes the display number it took, once it takes connections.
    m_server = std::make_unique<TestSupport::Child>(
        "/bin/sh",
        std::vector<std::string>{"-c",
                                 "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 "
                                 "3>\"$0\" >/dev/null 2>&1",
                                 numberFile});
    // The wait also ends when the server dies, so a missing Xvfb is noticed at once instead of
    // after 30 seconds. That is why the process is checked again below before the number is used.
    const bool up =
        TestSupport::WaitFor([&] { return !FirstLine(numberFile).empty() || !Running(*m_server); },
                             std::chrono::seconds(30), std::chrono::milliseconds(20));
    if (up && Running(*m_server)) {
        m_display = ":" + FirstLine(numberFile);
        return;
    }
    m_why = "Xvfb did not start";
    m_server.reset();
}

XServer::~XServer()
{
    if (m_server && m_server->Pid() > 0) {
        // A stopped process acts on SIGTERM only once it is continued, so a server that a test had
        // stopped through Pid() would leave the signal pending.
        kill(m_server->Pid(), SIGCONT);
        kill(m_server->Pid(), SIGTERM);
        m_server->Wait();
    }
}

WaylandServer::WaylandServer()
{
    // The XDG rules ask for a runtime folder that only its owner can enter.
    chmod(m_runtime.Root().c_str(), 0700);
    m_socket = "wayland-test-" + std::to_string(getpid());
    TestSupport::ChildOptions options;
    options.environment["XDG_RUNTIME_DIR"] = m_runtime.Root();
    // Neither variable gets a value, so weston is not pointed at the display the tests themselves
    // run on.
    options.environment["WAYLAND_DISPLAY"] = std::nullopt;
    options.environment["DISPLAY"] = std::nullopt;
    options.limit = std::chrono::minutes(10);
    // exec replaces the shell, so Pid() is weston's own and the signals sent to it reach the
    // compositor. "$0" is the socket's name and "$1" the log.
    m_server = std::make_unique<TestSupport::Child>(
        "/bin/sh",
        std::vector<std::string>{"-c",
                                 "exec weston --backend=headless-backend.so --no-config "
                                 "--idle-time=0 --socket=\"$0\" >\"$1\" 2>&1",
                                 m_socket, m_runtime.Path("weston.log")},
        options);
    const std::string socket = m_runtime.Path(m_socket);
    // The socket's appearance in the runtime folder is the sign that clients can connect.
    const bool up = TestSupport::WaitFor([&] { return Exists(socket) || !Running(*m_server); },
                                         std::chrono::seconds(30), std::chrono::milliseconds(20));
    if (up && Running(*m_server))
        return;
    m_why = "weston did not start: " + ReadAll(m_runtime.Path("weston.log"));
    // Without a child, Up() is false and Pid() is -1.
    m_server.reset();
}

WaylandServer::~WaylandServer()
{
    if (m_server && m_server->Pid() > 0) {
        kill(m_server->Pid(), SIGCONT);
        kill(m_server->Pid(), SIGTERM);
        m_server->Wait();
    }
}

// SIGKILL also ends a stopped process, so no SIGCONT is needed here. Dropping the child afterwards
// makes Up() false and leaves the destructor nothing to signal.
void WaylandServer::Kill()
{
    if (m_server && m_server->Pid() > 0) {
        kill(m_server->Pid(), SIGKILL);
        m_server->Wait();
    }
    m_server.reset();
}

DbusSession::DbusSession()
{
    const std::string addressFile = m_folder.Path("address");
    const std::string pidFile = m_folder.Path("pid");
    TestSupport::ChildOptions options;
    // As long as the `sleep 600` that keeps the session alive.
    options.limit = std::chrono::minutes(10);
    // The session lasts as long as the shell's last program, which the destructor ends.
    m_holder = std::make_unique<TestSupport::Child>(
        "/usr/bin/dbus-run-session",
        std::vector<std::string>{"--", "/bin/sh", "-c",
                                 "echo $$ >\"$1\"; echo \"$DBUS_SESSION_BUS_ADDRESS\" >\"$0\"; "
                                 "exec sleep 600",
                                 addressFile, pidFile},
        options);
    const bool up = TestSupport::WaitFor(
        [&] {
            // Both files are needed: the address for clients, the pid for the destructor. The
            // shell writes its own pid, and exec keeps it, so it is the pid of sleep.
            return (!FirstLine(addressFile).empty() && !FirstLine(pidFile).empty()) ||
                   !Running(*m_holder);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(20));
    if (up && Running(*m_holder))
        m_address = FirstLine(addressFile);
    // Read even when the wait failed, so that a program which did start can still be ended.
    const std::string pid = FirstLine(pidFile);
    // Anything not above 0 means no program. The destructor tests for that because kill with 0 or
    // -1 would signal a whole group of processes or every one it may reach.
    m_sleeper = pid.empty() ? -1 : static_cast<pid_t>(atoi(pid.c_str()));
}

DbusSession::~DbusSession()
{
    // dbus-run-session ends its bus once its program has ended.
    if (m_sleeper > 0)
        kill(m_sleeper, SIGTERM);
    // This comes after the signal, as the holder would otherwise last until sleep runs out.
    if (m_holder)
        m_holder->Wait();
}

bool AccessibilityReaderInstalled()
{
    // The import fails with a nonzero status when either Python or the bindings are missing.
    return system("/usr/bin/python3 -c 'import pyatspi' >/dev/null 2>&1") == 0;
}

std::optional<std::string> AccessibleWindowText(const TestSupport::Environment& environment,
                                                pid_t pid)
{
    TestSupport::ChildOptions options;
    options.environment = environment;
    options.limit = std::chrono::seconds(20);
    const TestSupport::ChildResult result = TestSupport::RunChild(
        "/usr/bin/python3", {WINDOW_TEXT_SCRIPT, std::to_string(pid)}, options);
    // A script that fails or is cut off gives no value, while a window whose text is empty still
    // gives "".
    if (!result.ExitedWith(0))
        return std::nullopt;
    return result.out;
}

bool CloseCollectorWindow(const std::string& display)
{
    ::Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    const std::vector<Window> windows = CollectorWindows(connection);
    const Atom protocols = XInternAtom(connection, "WM_PROTOCOLS", False);
    const Atom close = XInternAtom(connection, "WM_DELETE_WINDOW", False);
    for (const Window window : windows) {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        // Format 32 means the data is read as longs, whatever the size of a long.
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(close);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(connection, window, False, NoEventMask, &event);
    }
    // The requests have reached the server when this returns, but the program may not have acted
    // on them yet, so a caller has to wait for the window to go.
    XSync(connection, False);
    XCloseDisplay(connection);
    return !windows.empty();
}

bool CollectorWindowOnX(const std::string& display)
{
    ::Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    // False stands both for a display that cannot be opened and for one without the window.
    const bool shown = !CollectorWindows(connection).empty();
    XCloseDisplay(connection);
    return shown;
}

std::string FinishedArchive(const std::string& desktop)
{
    // Both ends of the name must match, so an archive under another ending is not taken as
    // finished. For "KestraveLogs-a.zip", 18 characters long, the ending is compared from position
    // 14. The first match in the listing is returned.
    for (const std::string& name : TestRun::ListFiles(desktop))
        if (name.rfind("KestraveLogs-", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".zip") == 0)
            return desktop + "/" + name;
    return "";
}

} // namespace ShellTest
