// File error codes and messages: the thread's error record and error stack, and the mapping of the
// POSIX layer's failed calls to file codes.
#include "System/File/FileErrors.h"

#include <cerrno>
#include <cstdarg>

#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"
#include "System/File/FileTypes.h"
#include "System/String/String.h"

namespace System_File {
namespace {

// Turns failures into a file code in the thread's record and, where a message is given, an entry
// on the error stack. FailCall translates the error number, records the code with that number,
// then formats and pushes. The variadic functions share this helper, and each must wrap its call
// in va_start and va_end.
void PushFormatted(int32_t code, const char* format, va_list args)
{
    char text[1024];
    Kestrave::String::VFormat(text, sizeof(text), format, args);
    Kestrave::Debug::PushError(code, text, Kestrave::File::kErrorCategory);
}

} // namespace

// The same error number can give different codes: ENOSPC, 28 on Linux, becomes kErrorDiskFull for
// position but 128 for transfer.
int32_t TranslateErrorCode(int32_t error, FileCall call)
{
    using namespace Kestrave::File;
    switch (call) {
    case FileCall::open:
        return kErrorOpenFailed;
    case FileCall::status:
        return kErrorNotFound;
    case FileCall::position:
        return error == ENOSPC ? kErrorDiskFull : kErrorInvalid;
    case FileCall::transfer:
        return kErrorSystemBase + error;
    case FileCall::endOfFile:
        return kErrorEndOfFile;
    case FileCall::wroteNothing:
        return kErrorWroteNothing;
    }
    // Reached only by a value outside the enumerators.
    return kErrorInvalid;
}

bool FailCall(FileCall call, int32_t error)
{
    SetCodeErrno(TranslateErrorCode(error, call), error);
    return false;
}

bool FailCall(FileCall call, int32_t error, const char* format, ...)
{
    int32_t code = TranslateErrorCode(error, call);
    SetCodeErrno(code, error);
    va_list args;
    va_start(args, format);
    PushFormatted(code, format, args);
    va_end(args);
    return false;
}

void SetCode(int32_t code)
{
    Kestrave::Debug::SetLastError(code);
}

void SetCodeErrno(int32_t code, int32_t error)
{
    // The error number is stored only when SetLastError hands back a record; on null it is
    // dropped.
    if (Kestrave::Debug::ThreadErrorState* state = Kestrave::Debug::SetLastError(code))
        state->lastErrno = error;
}

// Makes no SetCode call itself, unlike FailCall.
void PushFileError(int32_t code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    PushFormatted(code, format, args);
    va_end(args);
}

} // namespace System_File
