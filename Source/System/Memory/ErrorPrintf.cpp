// Formatted diagnostics on standard error. Kept apart from the heap so that the heap links
// without the string functions.
#include <cstdarg>
#include <cstdio>

#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Kestrave::Memory {

void ErrorPrintf(const char* format, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, format);
    String::VFormat(buffer, sizeof(buffer), format, args);
    va_end(args);
    fputs(buffer, stderr);
}

} // namespace Kestrave::Memory
