// The windowed face of the collector: one window that shows everything the program writes to
// standard output and standard error (one pipe behind both, read on a thread of its own so that
// the program never waits for the window), the user's Desktop as the working directory, the
// command-line flow on one worker thread, and the end of the program when the window is closed
// and the worker has finished.
#pragma once

#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "Shell/LogWindow.h"
#include "Shell/OutputPipe.h"
#include "Shell/OutputReader.h"

namespace Vellicor::Shell {

// What the shell needs from the program.
struct Settings
{
    // The flow, run on the worker thread.
    std::function<void()> flow;
    // Writes the user's Desktop folder into out (it need not exist yet); false when the user has
    // none. Empty: no Desktop.
    std::function<bool(char* out, size_t size)> desktopFolder;
    // Makes that folder when it is missing and enters it; false when it cannot, with the reason
    // written to standard error (which the window shows). Empty: the folder is made and entered
    // as a folder of the user's, without a word when that fails.
    std::function<bool(const char* folder)> enterDesktop;
    // The process's exit status once the flow has finished, for a run that ends without its
    // window (see ContinueWithoutDisplay). Empty: 0.
    std::function<int()> exitStatus;
};

// The most text appended to the window in one turn of the main loop: the loop gets back to the
// window between turns however much the program writes.
inline constexpr size_t kShownPerTurn = 256 * 1024;

class Shell
{
public:
    explicit Shell(Settings settings);
    // Closes the window when it is open, waits for the worker and puts the standard streams back.
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // What follows the start of the main loop: the window, standard output and standard error
    // carried into it, the Desktop made and entered, the worker started. False when no worker
    // was started; the reason is then in the window.
    bool Launch();

    // The window; null once it has been closed.
    LogWindow* Window() { return m_window && m_window->IsOpen() ? m_window.get() : nullptr; }
    bool WorkerStarted() const { return m_started; }
    bool WorkerFinished() const { return m_finished.load(); }

    // Runs the main loop until the window has been closed.
    void RunUntilClosed();

    // The display is gone (and with it the window): from the main thread, puts the standard
    // streams back where they were, says why there, passes on what the window had not shown yet
    // and what the worker still writes into the pipe until it has finished, and ends the process
    // with the flow's exit status (1 when the launch failed, as Run ends then). Nothing of GTK is
    // touched any more.
    [[noreturn]] void ContinueInTerminal(const char* reason);

    // Keeps the main loop running until the worker has finished (the pipe is still read, and
    // what arrives once the window has closed is thrown away); joins the worker, puts the
    // standard streams back in place and shows what arrived last while the window is open.
    void Finish();

private:
    // Launch's steps; false when no worker was started.
    bool Start();
    bool Redirect();
    bool EnterDesktop();
    // A line of the shell itself: the system log and the window.
    void Report(const char* line);
    // Appends what the reader holds, a turn's worth; G_SOURCE_CONTINUE while more is held.
    static gboolean Deliver(gpointer self);
    static void* Work(void* self);

    Settings m_settings;
    std::unique_ptr<LogWindow> m_window;
    OutputPipe m_pipe;
    OutputReader m_reader; // reads m_pipe: declared after it, so that it stops first
    pthread_t m_worker{};
    bool m_started = false;
    std::atomic<bool> m_finished{false};
    bool m_done = false; // Finish has run
    bool m_launchFailed = false;
};

// The windowed face, once gtk_init_check has succeeded: launches, runs the main loop until the
// window is closed and waits for the worker; 0, or 1 when no worker could be started (the Desktop
// could not be made or entered, the streams not redirected, no thread started). The shell and the
// worker's thread live in an object that is never destroyed, so a worker that ends the process with
// exit() finds nothing torn down under it, and the exit status stays the one the worker gave.
int Run(Settings settings);

// For the display library's fatal-error hook (the display's connection was lost): the running
// shell's ContinueInTerminal, or, before there is one, the reason on standard error and exit 1.
[[noreturn]] void ContinueWithoutDisplay(const char* reason);

} // namespace Vellicor::Shell
