// Readers of small kernel text files.
#include "Platform/SystemInfo/TextFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/Posix/WholeIO.h"

namespace Platform::SystemInfo {

// Anything but a complete read counts as failure, so callers don't have to tell the causes apart.
bool ReadTextFile(const char* path, std::string* out, size_t maxBytes)
{
    if (!path || !out)
        return false;
    return Posix::ReadSmallFile(path, maxBytes, out) == Posix::SmallFile::Read;
}

bool ReadFirstLine(const char* path, char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    std::string text;
    if (!ReadTextFile(path, &text, 65536))
        return false;
    size_t end = text.find('\n');
    if (end != std::string::npos)
        text.resize(end);
    size_t first = text.find_first_not_of(" \t\r");
    // A first line of blanks alone counts as empty, even when later lines hold text.
    if (first == std::string::npos)
        return false;
    size_t last = text.find_last_not_of(" \t\r");
    text = text.substr(first, last - first + 1);
    // Refuses a line that would not fit with its terminator instead of cutting it, so a long
    // number can't be read as a shorter one.
    if (text.size() >= size)
        return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

// Accepts the line only if all of it is a number: "12 kB" fails at the blank. *out changes only on
// success.
bool ReadNumber(const char* path, int64_t* out)
{
    char line[64];
    if (!out || !ReadFirstLine(path, line, sizeof line))
        return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but does not reset it on success, so an old value
    // would look like a failure.
    errno = 0;
    long long value = strtoll(line, &end, 10);
    if (errno != 0 || end == line || *end != '\0')
        return false;
    *out = value;
    return true;
}

} // namespace Platform::SystemInfo
