// Path separators: finding them, the path's own kind, and rewriting them in a bounded copy.
#include "System/String/Path.h"

namespace Kestrave::Path {
namespace {

inline bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

char GetSeparator(const char* path)
{
    if (!path)
        return '/';
    for (const char* p = path; *p; ++p)
        if (IsSeparator(*p))
            return *p;
    return '/';
}

const char* FindSeparator(const char* path, size_t maxLength)
{
    if (!path)
        return nullptr;
    for (size_t i = 0; i < maxLength && path[i]; ++i)
        if (IsSeparator(path[i]))
            return path + i;
    return nullptr;
}

const char* FindLastSeparator(const char* path, size_t maxLength)
{
    if (!path)
        return nullptr;
    const char* last = nullptr;
    for (size_t i = 0; i < maxLength && path[i]; ++i)
        if (IsSeparator(path[i]))
            last = path + i;
    return last;
}

char* ToForwardSlashes(const char* path, char* buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return buffer;
    if (!path)
        path = "";
    int32_t i = 0;
    for (; i < size - 1 && path[i]; ++i)
        buffer[i] = path[i] == '\\' ? '/' : path[i];
    buffer[i] = '\0';
    return buffer;
}

char* NormalizeSeparators(const char* path, char* buffer, int32_t size)
{
    if (!buffer || size <= 0)
        return nullptr;
    if (!path)
        path = "";
    // Byte by byte from the front, so path and buffer may be the same array.
    char separator = '\0';
    int32_t i = 0;
    for (; i < size - 1 && path[i]; ++i) {
        char c = path[i];
        if (IsSeparator(c)) {
            if (separator == '\0')
                separator = c;
            c = separator;
        }
        buffer[i] = c;
    }
    buffer[i] = '\0';
    return buffer;
}

} // namespace Kestrave::Path
