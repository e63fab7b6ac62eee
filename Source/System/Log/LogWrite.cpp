// Writing log entries: formatted text entries, raw binary entries and the class 4 sink.
//
// Each entry, its time prefix included, is handed to the kernel in one write before the call
// returns: nothing waits in a buffer, so the entries before a crash or a kill are in the file.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    // The prefix and the text in one buffer. Most entries fit the one on the stack; a longer one is
    // formatted again on the heap.
    char text[1024];
    size_t prefixLength = 0;
    if (ClassHasTimestamp(state, logClass)) {
        FormatTimePrefix(text);
        prefixLength = TIME_PREFIX_LENGTH;
    }
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(text + prefixLength, sizeof text - prefixLength, format, args);
    char* entry = text;
    if (length >= 0 && static_cast<size_t>(length) >= sizeof text - prefixLength) {
        entry = static_cast<char*>(malloc(prefixLength + static_cast<size_t>(length) + 1));
        if (entry) {
            memcpy(entry, text, prefixLength);
            vsnprintf(entry + prefixLength, static_cast<size_t>(length) + 1, format, again);
        }
    }
    va_end(again);
    if (length < 0 || !entry)
        return false;
    bool written = WriteEntry(file, "", 0, entry, prefixLength + static_cast<size_t>(length));
    if (entry != text)
        free(entry);
    slot->lastWriteTick = now;
    return written;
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
        char prefix[TIME_PREFIX_LENGTH + 1] = "";
        size_t prefixLength = 0;
        if (ClassHasTimestamp(State(), logClass)) {
            FormatTimePrefix(prefix);
            prefixLength = TIME_PREFIX_LENGTH;
        }
        written = WriteEntry(file, prefix, prefixLength, data, static_cast<size_t>(length));
        slot->lastWriteTick = now;
    }
    LeaveClass();
    return written;
}

} // namespace Kestrave::Log
