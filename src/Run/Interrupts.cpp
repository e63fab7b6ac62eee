// The interruption handlers: what an interrupted run leaves behind, its line and its exit status.
#include "Run/Interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "OutputFiles.h"
#include "Platform/Posix/WholeIO.h"
#include "System/Memory/Memory.h"

namespace Vellicor::Interrupts {
namespace {

// SIGPIPE: standard output or error went to a reader that is gone ("| head -1"); the run ends
// as the signal would end it, without leaving its unfinished files.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Where the line goes: standard error as it was when the handlers were installed.
int g_lineDescriptor = STDERR_FILENO;
std::atomic<bool> g_ending{false};

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGPIPE:
        return "SIGPIPE";
    default:
        return "a signal";
    }
}

void WriteAll(int descriptor, const char* text)
{
    Platform::Posix::WriteWhole(descriptor, text, strlen(text));
}

void OnSignal(int signal)
{
    EndInterrupted(signal);
}

// A second ending, on this thread or another, waits for the first to end the process.
void WaitIfAlreadyEnding()
{
    if (g_ending.exchange(true)) {
        for (;;)
            pause();
    }
}

} // namespace

void EndInterrupted(int signal)
{
    WaitIfAlreadyEnding();
    OutputFiles::RemoveTracked();
    // Asked only now: a rename that was under way has either given the archive its name or
    // failed for want of the temporary file just removed.
    const char* archive = OutputFiles::Published();
    WriteAll(g_lineDescriptor, "\nvellicor: interrupted by ");
    WriteAll(g_lineDescriptor, SignalName(signal));
    if (archive != nullptr) {
        WriteAll(g_lineDescriptor, ": its archive ");
        WriteAll(g_lineDescriptor, archive);
        WriteAll(g_lineDescriptor, " is complete.\n");
    } else {
        WriteAll(g_lineDescriptor, ": the run was stopped; its unfinished archive and report "
                                   "were removed.\n");
    }
    _exit(128 + signal);
}

void CopyToStartingError(const char* text)
{
    if (g_lineDescriptor == STDERR_FILENO)
        return;
    struct stat now;
    struct stat then;
    if (fstat(STDERR_FILENO, &now) == 0 && fstat(g_lineDescriptor, &then) == 0 &&
        now.st_dev == then.st_dev && now.st_ino == then.st_ino)
        return;
    WriteAll(g_lineDescriptor, text);
}

void EndOutOfMemory()
{
    WaitIfAlreadyEnding();
    OutputFiles::RemoveTracked();
    WriteAll(g_lineDescriptor, "\nvellicor: out of memory: the run was stopped; its unfinished "
                               "archive and report were removed.\n");
    _exit(1);
}

void RunFlowEndingOnOutOfMemory(void (*flow)())
{
    try {
        flow();
    } catch (const std::bad_alloc&) {
        EndOutOfMemory();
    }
}

void Install()
{
    const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0)
        g_lineDescriptor = copy;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals)
        sigaddset(&action.sa_mask, signal);
    for (int signal : kSignals) {
        struct sigaction previous;
        if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
    // An allocation the program's heap cannot make ends the run as running out of memory does.
    Kestrave::Memory::SetOutOfMemoryHandler(EndOutOfMemory);
    // A write past the file-size limit then fails with EFBIG, which the run reports as it does
    // a full disk, instead of the signal ending the process without a word.
    signal(SIGXFSZ, SIG_IGN);
}

} // namespace Vellicor::Interrupts
