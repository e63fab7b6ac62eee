// Debugger presence: the tracer of the process as procfs reports it ("TracerPid:" in its status).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "Platform/Posix/WholeIO.h"
#include "System/Debug/Debug/AssertHandler.h"
#include "System/Debug/Debug/ReportWriter.h"

namespace Kestrave::Debug {

bool IsDebuggerAttached()
{
    int descriptor = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    char status[4096];
    size_t used = 0;
    Platform::Posix::ReadUpTo(descriptor, status, sizeof status - 1, &used);
    close(descriptor);
    status[used] = '\0';

    const char* field = strstr(status, "\nTracerPid:");
    if (field == nullptr)
        return false;
    return strtol(field + strlen("\nTracerPid:"), nullptr, 10) != 0;
}

void BreakIntoDebugger()
{
    if (IsDebuggerAttached())
        raise(SIGTRAP);
}

void TracedPuts(const char* text)
{
    // -1: not asked yet, else 0 or 1.
    static std::atomic<int> s_Traced{-1};
    int traced = s_Traced.load(std::memory_order_acquire);
    if (traced < 0) {
        traced = IsDebuggerAttached() ? 1 : 0;
        s_Traced.store(traced, std::memory_order_release);
    }
    if (traced == 0)
        return;
    // As puts, but straight to the descriptor: a report ends the process with _exit, which would
    // drop text still in the stream's buffer, and the buffer itself would come from the heap.
    const char* line = text != nullptr ? text : "";
    Platform::Posix::WriteWhole(1, line, strlen(line));
    Platform::Posix::WriteWhole(1, "\n", 1);
}

} // namespace Kestrave::Debug
