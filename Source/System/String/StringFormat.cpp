// printf-style formatting into a bounded buffer, with the "I64" length modifier read as "ll".
#include "System/String/String.h"

#include <cstdio>
#include <cstring>

#include "System/String/StringInternal.h"

namespace Kestrave::String {
namespace {

constexpr size_t kScratchSize = 2048;

// What may stand between a conversion's '%' and its length modifier: argument positions ("2$"),
// flags, field width and precision, given or taken from the arguments ('*').
bool IsSpecificationChar(char c)
{
    return (c >= '0' && c <= '9') || c == '$' || c == '-' || c == '+' || c == ' ' || c == '#' ||
           c == '\'' || c == '.' || c == '*';
}

// The "I64" length modifier of the first conversion in [p, end) that has one, or null. p stands
// outside a conversion; "%%" is a literal percent sign, never the start of one. Formats hold many
// '%' but hardly any 'I', so a format without one is not walked at all.
const char* FindWideModifier(const char* p, const char* end)
{
    if (!memchr(p, 'I', static_cast<size_t>(end - p)))
        return nullptr;
    while (p < end) {
        p = static_cast<const char*>(memchr(p, '%', static_cast<size_t>(end - p)));
        if (!p)
            return nullptr;
        const char* modifier = p + 1;
        while (modifier < end && IsSpecificationChar(*modifier))
            ++modifier;
        if (end - modifier >= 3 && memcmp(modifier, "I64", 3) == 0)
            return modifier;
        // Past the conversion character (or the second '%' of "%%").
        p = modifier < end ? modifier + 1 : end;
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

    // A format without the "I64" modifier goes to vsnprintf as it is, whatever its length. A
    // rewritten one (every such modifier replaced by "ll", the flags, width and precision before it
    // kept) lives in the scratch array, or on the heap when it would not fit there whole.
    const char* used = format;
    char scratch[kScratchSize];
    char* heapCopy = nullptr;
    const size_t formatLength = strlen(format);
    const char* end = format + formatLength;
    const char* match = FindWideModifier(format, end);
    if (match) {
        size_t count = 0;
        for (const char* m = match; m; m = FindWideModifier(m + 3, end))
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
        for (; match; match = FindWideModifier(in, end)) {
            size_t prefix = static_cast<size_t>(match - in);
            memcpy(out, in, prefix);
            memcpy(out + prefix, "ll", 2);
            out += prefix + 2;
            in = match + 3;
        }
        memcpy(out, in, static_cast<size_t>(end - in) + 1);
    }

    int result = vsnprintf(buffer, size, used, args);
    buffer[size - 1] = '\0';
    // A cut result loses a character it would split as well.
    if (result >= 0 && static_cast<uint32_t>(result) >= size)
        buffer[System_String::WholeCharacterLength(buffer, size - 1)] = '\0';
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
