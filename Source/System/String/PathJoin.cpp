// Path assembly: joining a directory and a name, splitting a path, and trailing separators.
#include <cstring>

#include "System/Debug/Assert.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Path {
namespace {

inline bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

void ForceTrailingSeparator(char* path, int32_t bufMax, char separator)
{
    if (!path)
        return;
    if (separator == '\0')
        separator = GetSeparator(path);
    if (bufMax < 2)
        return;

    // The length is bounded by the buffer, so an unterminated buffer is never read past.
    int32_t len = static_cast<int32_t>(strnlen(path, static_cast<size_t>(bufMax)));
    int32_t position = len;
    if (len > 0) {
        char last = path[len - 1];
        if (last == separator)
            return;
        if (IsSeparator(last))
            position = len - 1;
    }
    if (position > bufMax - 2) {
        KESTRAVE_ASSERT_FAILED("len <= bufMax - 2", "");
        position = bufMax - 2;
    }
    path[position] = separator;
    path[position + 1] = '\0';
}

void StripTrailingSeparator(char* path)
{
    if (!path || !path[0])
        return;
    size_t len = String::Length(path);
    if (IsSeparator(path[len - 1]))
        path[len - 1] = '\0';
}

char* Join(char* buffer, int32_t bufMax, const char* directory, const char* name)
{
    if (!buffer || bufMax <= 0)
        return buffer;
    size_t size = static_cast<size_t>(bufMax);
    String::Copy(buffer, directory, size);
    if (buffer[0])
        ForceTrailingSeparator(buffer, bufMax, '\0');
    if (name)
        while (IsSeparator(*name))
            ++name;
    String::Append(buffer, name, size);
    NormalizeSeparators(buffer, buffer, bufMax);
    return buffer;
}

void Split(const char* path, char* directory, int32_t directorySize, char* name, int32_t nameSize)
{
    if (!path)
        path = "";
    size_t length = String::Length(path);
    const char* last = FindLastSeparator(path, length);
    size_t position = last ? static_cast<size_t>(last - path) + 1 : 0;

    if (directory && directorySize > 0) {
        size_t room = static_cast<size_t>(directorySize);
        size_t count = (room < position + 1 ? room : position + 1) - 1;
        std::memmove(directory, path, count);
        directory[count] = '\0';
    }
    if (name && nameSize > 0)
        String::Copy(name, path + position, static_cast<size_t>(nameSize));
}

} // namespace Kestrave::Path
