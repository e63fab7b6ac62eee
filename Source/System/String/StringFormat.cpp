// printf-style formatting into a bounded buffer, with the "%I64" length modifier read as "%ll".
#include "System/String/String.h"

#include <cstdio>
#include <cstring>

namespace Kestrave::String {
namespace {

constexpr size_t kScratchSize = 2048;

// The first "%I64" in [p, end), or null. Formats hold many '%' but hardly any 'I', so the scan
// looks for the 'I' and checks its neighbours.
const char* FindWideModifier(const char* start, const char* p, const char* end)
{
    while (p < end) {
        p = static_cast<const char*>(memchr(p, 'I', static_cast<size_t>(end - p)));
        if (!p)
            return nullptr;
        if (p > start && p[-1] == '%' && end - p >= 3 && p[1] == '6' && p[2] == '4')
            return p - 1;
        ++p;
    }
    return nullptr;
}

} // namespace

int VFormat(char* buffer, uint32_t size, const char* format, va_list args)
{
    if (!buffer || size == 0)
        return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }

    // A format without "%I64" goes to vsnprintf as it is, whatever its length. A rewritten one
    // (every "%I64" replaced by "%ll") lives in the scratch array, or on the heap when it would not
    // fit there whole.
    const char* used = format;
    char scratch[kScratchSize];
    char* heapCopy = nullptr;
    const size_t formatLength = strlen(format);
    const char* end = format + formatLength;
    const char* match = FindWideModifier(format, format, end);
    if (match) {
        size_t count = 0;
        for (const char* m = match; m; m = FindWideModifier(format, m + 4, end))
            ++count;
        // Each rewrite makes the format one byte shorter.
        const size_t rewrittenSize = formatLength - count + 1;
        char* out = scratch;
        if (rewrittenSize > kScratchSize) {
            heapCopy = new char[rewrittenSize];
            out = heapCopy;
        }
        used = out;
        const char* in = format;
        for (; match; match = FindWideModifier(format, in, end)) {
            size_t prefix = static_cast<size_t>(match - in);
            memcpy(out, in, prefix);
            memcpy(out + prefix, "%ll", 3);
            out += prefix + 3;
            in = match + 4;
        }
        memcpy(out, in, static_cast<size_t>(end - in) + 1);
    }

    int result = vsnprintf(buffer, size, used, args);
    buffer[size - 1] = '\0';
    delete[] heapCopy;
    return result;
}

int Format(char* buffer, int32_t size, const char* format, ...)
{
    if (!buffer || size <= 0)
        return 0;
    if (!format) {
        buffer[0] = '\0';
        return 0;
    }
    va_list args;
    va_start(args, format);
    int result = VFormat(buffer, static_cast<uint32_t>(size), format, args);
    va_end(args);
    return result;
}

} // namespace Kestrave::String
