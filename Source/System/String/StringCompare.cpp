// Three-way and boolean comparisons with fixed rules for null: the same pointer (both null
// included) is equal, null sorts before every other string, and equality with null is false.
#include "System/String/String.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace Kestrave::String {
namespace {

inline int Sign(int value)
{
    return (value > 0) - (value < 0);
}

// The null rules shared by every three-way comparison; true when they decide the result.
inline bool NullOrder(const char* a, const char* b, int* result)
{
    if (a == b) {
        *result = 0;
        return true;
    }
    if (!a) {
        *result = -1;
        return true;
    }
    if (!b) {
        *result = 1;
        return true;
    }
    return false;
}

} // namespace

int Compare(const char* a, const char* b)
{
    int result;
    if (NullOrder(a, b, &result))
        return result;
    return Sign(strcmp(a, b));
}

int CompareNoCase(const char* a, const char* b)
{
    int result;
    if (NullOrder(a, b, &result))
        return result;
    return Sign(strcasecmp(a, b));
}

int CompareN(const char* a, const char* b, size_t n)
{
    int result;
    if (NullOrder(a, b, &result))
        return result;
    return Sign(strncmp(a, b, n));
}

int CompareNoCaseN(const char* a, const char* b, size_t n)
{
    int result;
    if (NullOrder(a, b, &result))
        return result;
    int tieBreak = 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca == 0 && cb == 0)
            break;
        int ua = toupper(ca);
        int ub = toupper(cb);
        if (ua != ub)
            return ua < ub ? -1 : 1;
        // Equal apart from case: the lower-case letter (the greater byte) sorts first.
        if (tieBreak == 0 && ca != cb)
            tieBreak = ca > cb ? -1 : 1;
    }
    return tieBreak;
}

bool Equal(const char* a, const char* b)
{
    return a && b && strcmp(a, b) == 0;
}

bool EqualNoCase(const char* a, const char* b)
{
    return a && b && strcasecmp(a, b) == 0;
}

} // namespace Kestrave::String
