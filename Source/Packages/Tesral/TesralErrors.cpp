// The archive library's last error.
#include "Packages/Tesral/TesralErrors.h"

#include <atomic>

#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"

namespace {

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

void ReportThreadError(int32_t code, const char* text)
{
    Kestrave::Debug::SetLastError(code);
    Kestrave::Debug::PushError(code, text, Kestrave::Tesral::kErrorCategory);
}

} // namespace System_Tesral
