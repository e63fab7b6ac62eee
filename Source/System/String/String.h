// Bounded, null-safe text functions of the core library.
//
// Every function that writes takes the destination's size, never writes past it and always leaves
// a terminated string. A null source counts as the empty string; a null destination or a size of 0
// makes the call do nothing. Formatting accepts the "%I64" length modifier.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Kestrave::String {

size_t Length(const char* s);
size_t Copy(char* dst, const char* src, size_t dstSize);
size_t Copy(char* dst, size_t dstSize, const char* src);
size_t Append(char* dst, const char* src, size_t dstSize);
char* Duplicate(const char* s, const char* sourceFile, int32_t line);

int VFormat(char* buffer, uint32_t size, const char* format, va_list args);
int Format(char* buffer, int32_t size, const char* format, ...);
template <size_t N>
int Format(char (&buffer)[N], const char* format, ...);

int Compare(const char* a, const char* b);
int CompareNoCase(const char* a, const char* b);
bool Equal(const char* a, const char* b);
bool EqualNoCase(const char* a, const char* b);

template <size_t N>
int Format(char (&buffer)[N], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = VFormat(buffer, static_cast<uint32_t>(N), format, args);
    va_end(args);
    return result;
}

} // namespace Kestrave::String
