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

// The kind is settled first, because it decides whether an existing trailing separator is kept or
// replaced.
void ForceTrailingSeparator(char* path, int32_t bufMax, char separator)
{
    if (!path)
        return;
    if (separator == '\0')
        separator = GetSeparator(path);
    // The shortest result, a separator and its terminator, needs two bytes.
    if (bufMax < 2)
        return;

    // The length is bounded by the buffer, so an unterminated buffer is never read past.
    int32_t len = static_cast<int32_t>(strnlen(path, static_cast<size_t>(bufMax)));
    int32_t position = len;
    if (len > 0) {
        char last = path[len - 1];
        if (last == separator)
            return;
        // Writing over the other kind avoids a doubled ending: "a\" with '/' becomes "a/".
        if (IsSeparator(last))
            position = len - 1;
    }
    // The separator and terminator must both fit. With bufMax 8 and a length of 7, position drops
    // from 7 to 6 and the terminator goes to byte 7.
    if (position > bufMax - 2) {
        KESTRAVE_ASSERT_FAILED("len <= bufMax - 2", "");
        position = bufMax - 2;
    }
    path[position] = separator;
    path[position + 1] = '\0';
}

// "a//" becomes "a/", and a lone "/" becomes the empty string.
void StripTrailingSeparator(char* path)
{
    if (!path || !path[0])
        return;
    size_t len = String::Length(path);
    if (IsSeparator(path[len - 1]))
        path[len - 1] = '\0';
}

bool Join(char* buffer, int32_t bufMax, const char* directory, const char* name)
{
    if (!buffer || bufMax <= 0)
        return false;
    if (!directory)
        directory = "";
    if (!name)
        name = "";
    // An absolute-looking name is thus still placed below the directory: "a" and "/b" give "a/b".
    while (IsSeparator(*name))
        ++name;
    // The whole result is measured first: a join that does not fit is refused, never cut.
    size_t directoryLength = String::Length(directory);
    size_t nameLength = String::Length(name);
    bool separator = directoryLength > 0 && !IsSeparator(directory[directoryLength - 1]);
    // Both lengths exclude the terminator, hence the >= below: "a/b" and "c" give 5 bytes and need
    // a bufMax of at least 6.
    size_t length = directoryLength + (separator ? 1 : 0) + nameLength;
    if (length >= static_cast<size_t>(bufMax)) {
        buffer[0] = '\0';
        return false;
    }
    char directorySeparator = GetSeparator(directory);
    // memmove lets directory be the buffer itself, for appending in place. The name is read only
    // after this copy, so it must not lie in the bytes written here.
    std::memmove(buffer, directory, directoryLength);
    if (separator)
        buffer[directoryLength++] = directorySeparator;
    else if (directoryLength > 0)
        buffer[directoryLength - 1] = directorySeparator;
    std::memmove(buffer + directoryLength, name, nameLength);
    buffer[length] = '\0';
    // The directory's first separator now comes first in the buffer, so the name's separators take
    // its kind. With an empty directory the name's own first one decides.
    NormalizeSeparators(buffer, buffer, bufMax);
    return true;
}

// The directory is written before the name is read, so it must not share the path's buffer when
// both are wanted.
void Split(const char* path, char* directory, int32_t directorySize, char* name, int32_t nameSize)
{
    if (!path)
        path = "";
    size_t length = String::Length(path);
    const char* last = FindLastSeparator(path, length);
    // Index just behind the last separator: 2 for "a/b.txt", giving "a/" and "b.txt". Without a
    // separator it is 0 and the directory is empty.
    size_t position = last ? static_cast<size_t>(last - path) + 1 : 0;

    if (directory && directorySize > 0) {
        size_t room = static_cast<size_t>(directorySize);
        // The smaller of room - 1 and position, so a directory that is too long is cut and still
        // terminated.
        size_t count = (room < position + 1 ? room : position + 1) - 1;
        std::memmove(directory, path, count);
        directory[count] = '\0';
    }
    if (name && nameSize > 0)
        String::Copy(name, path + position, static_cast<size_t>(nameSize));
}

} // namespace Kestrave::Path
