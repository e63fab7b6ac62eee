// The shell's launch steps, the pipe readers, the worker and the end of the program.
#include "Shell/Shell.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/Folders/Folders.h"
#include "Platform/SystemLog/SystemLog.h"

namespace Vellicor::Shell {
namespace {

// The most read from a pipe in one turn of the main loop: the loop gets back to the window
// between turns however much the worker writes.
constexpr size_t kReadChunk = 16384;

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

} // namespace

Shell::Shell(Settings settings) : m_settings(std::move(settings))
{
    m_out.owner = this;
    m_err.owner = this;
}

Shell::~Shell()
{
    m_window.reset();
    Finish();
}

bool Shell::Launch()
{
    m_window = std::make_unique<LogWindow>();
    Redirect(&m_out, stdout, STDOUT_FILENO, "standard output");
    Redirect(&m_err, stderr, STDERR_FILENO, "standard error");
    if (!EnterDesktop())
        return false;
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
        if (error == 0)
            error = pthread_create(&m_worker, &attributes, Work, this);
        pthread_attr_destroy(&attributes);
    }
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

bool Shell::Redirect(Stream* stream, FILE* file, int descriptor, const char* name)
{
    if (!stream->pipe.Redirect(file, descriptor)) {
        const std::string line = std::string("Failed to redirect ") + name + ": " + strerror(errno);
        Report(line.c_str());
        return false;
    }
    // Below the window's own work (input, layout, drawing), so a flood of output cannot freeze it.
    stream->source = g_unix_fd_add_full(G_PRIORITY_DEFAULT_IDLE, stream->pipe.ReadDescriptor(),
                                        static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        Readable, stream, nullptr);
    return true;
}

bool Shell::EnterDesktop()
{
    char desktop[1024];
    if (!m_settings.desktopFolder || !m_settings.desktopFolder(desktop, sizeof desktop))
        return true; // no Desktop: the working directory stays as it is
    if (!Platform::Folders::MakeUserFolder(desktop)) {
        Report(kCreateDesktopFailed);
        return false;
    }
    if (!Platform::Folders::EnterUserFolder(desktop)) {
        Report(kEnterDesktopFailed);
        return false;
    }
    return true;
}

void Shell::Report(const char* line)
{
    Platform::SystemLog::Write(line);
    if (m_window)
        m_window->Append(std::string(line) + "\n");
}

gboolean Shell::Readable(gint, GIOCondition, gpointer data)
{
    Stream* stream = static_cast<Stream*>(data);
    char buffer[kReadChunk];
    const ssize_t got = stream->pipe.Read(buffer, sizeof buffer);
    if (got < 0 && errno == EAGAIN)
        return G_SOURCE_CONTINUE;
    // Once the window is gone, what arrives is only read so that the writer never stalls.
    if (LogWindow* window = stream->owner->Window()) {
        std::string text;
        if (got > 0)
            stream->text.Decode(buffer, static_cast<size_t>(got), &text);
        else
            stream->text.Finish(&text); // the end of the stream, or a pipe that broke
        window->Append(text);
    }
    if (got > 0)
        return G_SOURCE_CONTINUE;
    stream->source = 0;
    return G_SOURCE_REMOVE;
}

void Shell::StopReading(Stream* stream)
{
    if (stream->source != 0)
        g_source_remove(stream->source);
    stream->source = 0;
    stream->pipe.Restore();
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
    StopReading(&m_out);
    StopReading(&m_err);
}

void Shell::ContinueInTerminal(const char* reason)
{
    m_out.pipe.Restore();
    m_err.pipe.Restore();
    const std::string line = std::string("vellicor: ") + reason + "; the run goes on here\n";
    WriteAll(STDERR_FILENO, line.data(), line.size());
    if (m_started) {
        // The pipes' reading ends are non-blocking: each turn takes what has arrived, then waits
        // a moment; the last turn comes after the worker has finished.
        const int ends[] = {m_out.pipe.ReadDescriptor(), m_err.pipe.ReadDescriptor()};
        const int targets[] = {STDOUT_FILENO, STDERR_FILENO};
        bool open[] = {true, true};
        for (;;) {
            const bool finished = m_finished.load();
            for (int i = 0; i < 2; ++i) {
                char buffer[kReadChunk];
                ssize_t got;
                while (open[i] && (got = read(ends[i], buffer, sizeof buffer)) != 0) {
                    if (got < 0) {
                        if (errno == EINTR)
                            continue;
                        open[i] = errno == EAGAIN;
                        break;
                    }
                    WriteAll(targets[i], buffer, static_cast<size_t>(got));
                }
                if (got == 0)
                    open[i] = false;
            }
            if (finished)
                break;
            usleep(20000);
        }
        pthread_join(m_worker, nullptr);
    }
    fflush(stdout);
    fflush(stderr);
    _exit(m_settings.exitStatus ? m_settings.exitStatus() : 0);
}

void ContinueWithoutDisplay(const char* reason)
{
    if (g_running != nullptr)
        g_running->ContinueInTerminal(reason);
    const std::string line = std::string("vellicor: ") + reason + "\n";
    WriteAll(STDERR_FILENO, line.data(), line.size());
    _exit(1);
}

int Run(Settings settings)
{
    // Never destroyed: see the header.
    Shell* shell = new Shell(std::move(settings));
    g_running = shell;
    shell->Launch();
    shell->RunUntilClosed();
    shell->Finish();
    return 0;
}

} // namespace Vellicor::Shell
