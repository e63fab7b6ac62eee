// The archive library's last error.
#include "Packages/Tesral/TesralErrors.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"

namespace {

// Keeps one error code for the whole process, so a later failure on any thread replaces it. The
// report functions also push the code and text on the error stack.
std::atomic<int32_t> s_lastError{0};

} // namespace

void SFileSetLastError(int32_t code)
{
    s_lastError.store(code);
}

int32_t SFileGetLastError()
{
    return s_lastError.load();
}

namespace System_Tesral {

void ReportError(int32_t code, const char* text)
{
    SFileSetLastError(code);
    Kestrave::Debug::PushError(code, text, Kestrave::Tesral::kErrorCategory);
}

void ReportErrorFormat(int32_t code, const char* format, ...)
{
    // Longer messages are cut to 511 characters and the terminator.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ReportError(code, text);
}

void ReportThreadError(int32_t code, const char* text)
{
    // Leaves s_lastError unchanged, so SFileGetLastError does not return this code.
    Kestrave::Debug::SetLastError(code);
    Kestrave::Debug::PushError(code, text, Kestrave::Tesral::kErrorCategory);
}

} // namespace System_Tesral
