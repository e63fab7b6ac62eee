// The shell's launch steps, the delivery of the output into the window, the worker and the end of
// the program.
#include "Shell/Shell.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/Folders/Folders.h"
#include "Platform/Posix/SizedThread.h"
#include "Platform/SystemLog/SystemLog.h"

namespace Vellicor::Shell {
namespace {

// The worker's stack, whatever the process's stack limit says (which sizes a thread's stack by
// default, and a small one would overflow in the archive step).
constexpr size_t kWorkerStackBytes = 8 * 1024 * 1024;

// The shell that Run started; never destroyed.
Shell* g_running = nullptr;

// Writes all of the bytes, as far as the descriptor takes them.
void WriteAll(int descriptor, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = write(descriptor, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

void WriteAll(int descriptor, const std::string& text)
{
    WriteAll(descriptor, text.data(), text.size());
}

} // namespace

Shell::Shell(Settings settings) : m_settings(std::move(settings)) {}

Shell::~Shell()
{
    m_window.reset();
    Finish();
}

bool Shell::Launch()
{
    m_launchFailed = !Start();
    return !m_launchFailed;
}

bool Shell::Start()
{
    m_window = std::make_unique<LogWindow>();
    if (!Redirect())
        return false;
    if (!EnterDesktop())
        return false;
    const int error = Platform::Posix::StartSizedThread(&m_worker, Work, this, kWorkerStackBytes);
    if (error != 0) {
        const std::string line = std::string("Failed to start the worker: ") + strerror(error);
        Report(line.c_str());
        return false;
    }
    m_started = true;
    return true;
}

void* Shell::Work(void* self)
{
    Shell* shell = static_cast<Shell*>(self);
    if (shell->m_settings.flow)
        shell->m_settings.flow();
    shell->m_finished.store(true);
    // The main loop may be waiting for nothing else.
    g_main_context_wakeup(nullptr);
    return nullptr;
}

bool Shell::Redirect()
{
    // One pipe behind both streams: the window shows the lines in the order they were written.
    const char* failed = nullptr;
    if (!m_pipe.Redirect(stdout, STDOUT_FILENO))
        failed = "standard output";
    else if (!m_pipe.Redirect(stderr, STDERR_FILENO))
        failed = "standard error";
    // The window's turn comes below its own work (input, layout, drawing), so that a flood of
    // output cannot freeze it; the reader never waits for it.
    else if (!m_reader.Start(m_pipe.ReadDescriptor(), [this] {
                 g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, Deliver, this, nullptr);
             }))
        failed = "the output's reader";
    if (failed == nullptr)
        return true;
    const int error = errno;
    m_pipe.Restore();
    Report((std::string("Failed to redirect ") + failed + ": " + strerror(error)).c_str());
    return false;
}

bool Shell::EnterDesktop()
{
    char desktop[1024];
    if (!m_settings.desktopFolder || !m_settings.desktopFolder(desktop, sizeof desktop))
        return true; // no Desktop: the working directory stays as it is
    if (m_settings.enterDesktop)
        return m_settings.enterDesktop(desktop);
    return Platform::Folders::MakeUserFolder(desktop) &&
           Platform::Folders::EnterUserFolder(desktop);
}

void Shell::Report(const char* line)
{
    Platform::SystemLog::Write(line);
    if (m_window)
        m_window->Append(std::string(line) + "\n");
}

gboolean Shell::Deliver(gpointer self)
{
    Shell* shell = static_cast<Shell*>(self);
    bool more = false;
    const std::string text = shell->m_reader.Take(kShownPerTurn, &more);
    // Once the window is gone, what arrives is only taken so that nothing piles up.
    if (LogWindow* window = shell->Window())
        window->Append(text);
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void Shell::RunUntilClosed()
{
    while (Window())
        g_main_context_iteration(nullptr, TRUE);
}

void Shell::Finish()
{
    if (m_done)
        return;
    m_done = true;
    if (m_started) {
        while (!m_finished.load())
            g_main_context_iteration(nullptr, TRUE);
        pthread_join(m_worker, nullptr);
    }
    // The writing ends go with the streams: the reader then takes the rest and stops.
    m_pipe.Restore();
    m_reader.Stop();
    while (g_idle_remove_by_data(this)) {
    }
    for (bool more = true; more;) {
        const std::string text = m_reader.Take(kShownPerTurn, &more);
        if (LogWindow* window = Window())
            window->Append(text);
    }
}

void Shell::ContinueInTerminal(const char* reason)
{
    m_reader.Stop();
    m_pipe.Restore();
    WriteAll(STDERR_FILENO, std::string("vellicor: ") + reason + "; the run goes on here\n");
    // What the window had not shown yet, then what is still in the pipe and what the worker still
    // writes there, on standard output (in the pipe the two streams are one).
    for (bool more = true; more;)
        WriteAll(STDOUT_FILENO, m_reader.Take(kShownPerTurn, &more));
    if (m_started) {
        // The reading end is non-blocking: each turn takes what has arrived, then waits a moment;
        // the last turn comes after the worker has finished.
        const int end = m_pipe.ReadDescriptor();
        bool open = end >= 0;
        for (;;) {
            const bool finished = m_finished.load();
            char buffer[16384];
            ssize_t got = 0;
            while (open && (got = read(end, buffer, sizeof buffer)) != 0) {
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    open = errno == EAGAIN;
                    break;
                }
                WriteAll(STDOUT_FILENO, buffer, static_cast<size_t>(got));
            }
            if (got == 0)
                open = false;
            if (finished)
                break;
            usleep(20000);
        }
        pthread_join(m_worker, nullptr);
    }
    fflush(stdout);
    fflush(stderr);
    if (m_launchFailed)
        _exit(1);
    _exit(m_settings.exitStatus ? m_settings.exitStatus() : 0);
}

void ContinueWithoutDisplay(const char* reason)
{
    if (g_running != nullptr)
        g_running->ContinueInTerminal(reason);
    WriteAll(STDERR_FILENO, std::string("vellicor: ") + reason + "\n");
    _exit(1);
}

int Run(Settings settings)
{
    // Never destroyed: see the header.
    Shell* shell = new Shell(std::move(settings));
    g_running = shell;
    const bool launched = shell->Launch();
    shell->RunUntilClosed();
    shell->Finish();
    return launched ? 0 : 1;
}

} // namespace Vellicor::Shell
