// File error codes and messages: the thread's error record and error stack, plus the record's
// accessors of the file API.
#include "System/File/FileErrors.h"

#include <cstdarg>

#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace System_File {

void SetCode(int32_t code)
{
    if (Kestrave::Debug::ThreadErrorState* state = Kestrave::Debug::GetThreadErrorState())
        state->lastError = code;
}

void SetCodeErrno(int32_t code, int32_t error)
{
    if (Kestrave::Debug::ThreadErrorState* state = Kestrave::Debug::GetThreadErrorState()) {
        state->lastError = code;
        state->lastErrno = error;
    }
}

void PushFileError(int32_t code, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    Kestrave::String::VFormat(text, sizeof(text), format, args);
    va_end(args);
    Kestrave::Debug::PushError(code, text, Kestrave::File::kErrorCategory);
}

} // namespace System_File

namespace Kestrave::Debug {

ThreadErrorState* SetLastError(int32_t code)
{
    ThreadErrorState* state = GetThreadErrorState();
    if (state)
        state->lastError = code;
    return state;
}

int32_t GetLastSystemError()
{
    ThreadErrorState* state = GetThreadErrorState();
    return state ? state->lastErrno : 0;
}

} // namespace Kestrave::Debug
