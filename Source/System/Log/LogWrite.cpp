// Writing log entries: formatted text entries, raw binary entries and the class 4 sink.
#include <atomic>
#include <cstdio>

#include "System/Log/LogInternal.h"

namespace Kestrave::Log {
namespace {

std::atomic<Sink> s_Sink{nullptr};

} // namespace

using namespace System_Log;

void SetCallback(Sink sink)
{
    s_Sink.store(sink);
}

bool VPrintfLocked(int32_t logClass, const char* fileName, const char* format, va_list args)
{
    LogState* state = State();
    if (!state || !fileName || !format || !EnsureClass(state, logClass) ||
        !ClassEnabled(state, logClass))
        return false;
    if (logClass == 4) {
        Sink sink = s_Sink.load();
        if (!sink)
            return false;
        char text[1024];
        vsnprintf(text, sizeof text, format, args);
        sink(fileName, text);
        return true;
    }
    LogFileSlot* slot = nullptr;
    uint32_t now = NowTick();
    FILE* file = GetSlotFile(state, logClass, fileName, false, now, &slot);
    if (!file)
        return false;
    if (ClassHasTimestamp(state, logClass))
        WriteTimePrefix(file);
    vfprintf(file, format, args);
    slot->lastWriteTick = now;
    return true;
}

bool PrintfLocked(int32_t logClass, const char* fileName, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool written = VPrintfLocked(logClass, fileName, format, args);
    va_end(args);
    return written;
}

bool VPrintf(int32_t logClass, const char* fileName, const char* format, va_list args)
{
    if (!EnterClass(logClass))
        return false;
    bool written = VPrintfLocked(logClass, fileName, format, args);
    LeaveClass();
    return written;
}

bool Printf(int32_t logClass, const char* fileName, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool written = VPrintf(logClass, fileName, format, args);
    va_end(args);
    return written;
}

bool Write(int32_t logClass, const char* fileName, const void* data, int32_t length)
{
    if (!fileName || length < 0 || (!data && length > 0) || logClass == 4)
        return false;
    if (!EnterClass(logClass))
        return false;
    bool written = false;
    LogFileSlot* slot = nullptr;
    FILE* file = nullptr;
    uint32_t now = NowTick();
    if (ClassEnabled(State(), logClass))
        file = GetSlotFile(State(), logClass, fileName, true, now, &slot);
    if (file) {
        if (ClassHasTimestamp(State(), logClass))
            WriteTimePrefix(file);
        written = fwrite(data, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
        slot->lastWriteTick = now;
    }
    LeaveClass();
    return written;
}

} // namespace Kestrave::Log
