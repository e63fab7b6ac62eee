// printf-style formatting into a bounded buffer, with the "%I64" length modifier read as "%ll".
#include "System/String/String.h"

#include <cstdio>
#include <cstring>

namespace Kestrave::String {
namespace {

constexpr char kWideModifier[] = "%I64";
constexpr size_t kWideModifierLength = sizeof(kWideModifier) - 1;
constexpr size_t kScratchSize = 2048;

// Number of "%I64" in the format from first on, as Replace meets them.
size_t CountWideModifiers(const char* first, const char* end)
{
    size_t count = 0;
    while (first) {
        ++count;
        first += kWideModifierLength;
        first = static_cast<const char*>(
            memmem(first, static_cast<size_t>(end - first), kWideModifier, kWideModifierLength));
    }
    return count;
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
    // lives in the scratch array, or on the heap when it would not fit there whole.
    const char* used = format;
    char scratch[kScratchSize];
    char* heapCopy = nullptr;
    const size_t formatLength = strlen(format);
    const char* first =
        static_cast<const char*>(memmem(format, formatLength, kWideModifier, kWideModifierLength));
    if (first) {
        // Each rewrite makes the format one byte shorter.
        size_t rewrittenSize = formatLength - CountWideModifiers(first, format + formatLength) + 1;
        char* target = scratch;
        if (rewrittenSize > kScratchSize) {
            heapCopy = new char[rewrittenSize];
            target = heapCopy;
        }
        used = Replace(format, target, static_cast<uint32_t>(rewrittenSize), kWideModifier, "%ll",
                       true, false);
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
