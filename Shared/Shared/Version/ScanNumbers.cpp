// Reading of dotted version texts with a checked number reader.
#include "Shared/Version/ScanNumbers.h"

#include <cctype>
#include <climits>

namespace System_Version {
namespace {

// cursor and out change only on success, so a refused number leaves the caller's values alone.
bool ReadNumber(const char*& cursor, int32_t* out)
{
    const char* p = cursor;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is refused.
    const int64_t limit = negative ? -static_cast<int64_t>(INT_MIN) : INT_MAX;
    int64_t value = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        value = value * 10 + (*p - '0');
        // Testing after each digit stops long before the 64-bit value could overflow.
        if (value > limit)
            return false;
        ++p;
    }
    *out = static_cast<int32_t>(negative ? -value : value);
    cursor = p;
    return true;
}

} // namespace

int32_t ScanDottedNumbers(const char* text, int32_t* out, int32_t count)
{
    if (text == nullptr || out == nullptr)
        return 0;
    const char* cursor = text;
    int32_t read = 0;
    while (read < count) {
        if (read > 0) {
            // "1.2" ends here with 2 read; "1..2" passes the first dot, fails in ReadNumber on the
            // second and gives 1.
            if (*cursor != '.')
                break;
            ++cursor;
        }
        if (!ReadNumber(cursor, &out[read]))
            break;
        ++read;
    }
    return read;
}

} // namespace System_Version
