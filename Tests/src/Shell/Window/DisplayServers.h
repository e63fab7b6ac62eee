// Display servers of a test's own for the collector's window: an Xvfb that picks its own display
// number (-displayfd), a headless weston on a socket of its own in a runtime folder of its own,
// a D-Bus session (dbus-run-session) that carries the accessibility bus, the window's text read
// through the accessibility tree, and a close asked of the window as a window manager asks it.
// Each server is ended by its destructor.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace ShellTest {

class XServer
{
public:
    XServer();
    ~XServer();
    // ":N"; "" when the server could not be started (Why() says why).
    const std::string& Display() const { return m_display; }
    const std::string& Why() const { return m_why; }
    pid_t Pid() const { return m_server ? m_server->Pid() : -1; }

private:
    TestSupport::TempFolder m_folder;
    std::unique_ptr<TestSupport::Child> m_server;
    std::string m_display;
    std::string m_why;
};

class WaylandServer
{
public:
    WaylandServer();
    ~WaylandServer();
    // False when weston could not be started (Why() says why).
    bool Up() const { return m_server != nullptr; }
    const std::string& Why() const { return m_why; }
    // The runtime folder and the socket's name, for WAYLAND_DISPLAY.
    std::string RuntimeFolder() const { return m_runtime.Root(); }
    const std::string& Socket() const { return m_socket; }
    pid_t Pid() const { return m_server ? m_server->Pid() : -1; }
    // Kills the compositor (SIGKILL) and collects it.
    void Kill();

private:
    TestSupport::TempFolder m_runtime;
    std::unique_ptr<TestSupport::Child> m_server;
    std::string m_socket;
    std::string m_why;
};

class DbusSession
{
public:
    DbusSession();
    ~DbusSession();
    // DBUS_SESSION_BUS_ADDRESS; "" when no session could be started.
    const std::string& Address() const { return m_address; }

private:
    TestSupport::TempFolder m_folder;
    std::unique_ptr<TestSupport::Child> m_holder;
    pid_t m_sleeper = -1; // the session's program
    std::string m_address;
};

// The text of the one text view of the process's window, read through the accessibility tree of
// the session and display that `environment` names; nullopt when the tree cannot be read here
// (no reader, no bus) or holds no such window yet.
std::optional<std::string> AccessibleWindowText(const TestSupport::Environment& environment,
                                                pid_t pid);

// Whether the accessibility tree can be read at all here (the reader and its bindings).
bool AccessibilityReaderInstalled();

// Asks the top-level window titled "Vellicor" on the X display to close (WM_DELETE_WINDOW, as a
// window manager does); false when there is no such window.
bool CloseCollectorWindow(const std::string& display);

// Whether the X display shows a window titled "Vellicor".
bool CollectorWindowOnX(const std::string& display);

// The run's finished archive in the Desktop folder ("" while there is none).
std::string FinishedArchive(const std::string& desktop);

} // namespace ShellTest
