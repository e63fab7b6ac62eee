// In-place byte rewrites: pattern fills and case changes.
#include "System/String/String.h"

#include <cctype>
#include <cstring>

namespace Kestrave::String {

void FillPattern(char* dst, size_t dstSize, const char* pattern, size_t patternSize)
{
    if (!dst || dstSize < 1)
        return;
    // A null pattern counts as the empty string, whose first byte is the terminator.
    if (!pattern || patternSize == 0) {
        memset(dst, pattern ? pattern[0] : 0, dstSize);
        return;
    }
    size_t filled = patternSize < dstSize ? patternSize : dstSize;
    memcpy(dst, pattern, filled);
    // Double the filled run until the whole destination holds the repeated pattern; the run is a
    // whole number of patterns, so each copy continues the pattern in phase.
    while (filled < dstSize) {
        size_t chunk = filled < dstSize - filled ? filled : dstSize - filled;
        memcpy(dst + filled, dst, chunk);
        filled += chunk;
    }
}

void ToLower(char* s)
{
    if (!s)
        return;
    for (; *s; ++s)
        *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

void ToUpper(char* s)
{
    if (!s)
        return;
    for (; *s; ++s)
        *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
}

} // namespace Kestrave::String
