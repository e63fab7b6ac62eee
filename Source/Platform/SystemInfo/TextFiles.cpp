// Readers of small kernel text files.
#include "Platform/SystemInfo/TextFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Platform::SystemInfo {

bool ReadTextFile(const char* path, std::string* out, size_t maxBytes)
{
    if (!path || !out)
        return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > maxBytes) {
            ok = false;
            break;
        }
    }
    close(fd);
    if (ok)
        *out = std::move(text);
    return ok;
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
    if (first == std::string::npos)
        return false;
    size_t last = text.find_last_not_of(" \t\r");
    text = text.substr(first, last - first + 1);
    if (text.size() >= size)
        return false;
    memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

bool ReadNumber(const char* path, int64_t* out)
{
    char line[64];
    if (!out || !ReadFirstLine(path, line, sizeof line))
        return false;
    char* end = nullptr;
    errno = 0;
    long long value = strtoll(line, &end, 10);
    if (errno != 0 || end == line || *end != '\0')
        return false;
    *out = value;
    return true;
}

} // namespace Platform::SystemInfo
