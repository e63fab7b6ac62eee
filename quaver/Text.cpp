// Bounded text building and small file reads for the crash library (no heap use).
#include "quaver/Internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quaver::System_quaver {

// Builds and reads text in buffers the caller owns, cutting what does not fit and ending it with a
// zero. Append continues at *used and moves it to at most size - 1, so calls can be chained
// without checks between them; the other writers start at the front of the buffer.
void Append(char* buffer, uint64_t size, uint64_t* used, const char* format, ...)
{
    if (buffer == nullptr || size == 0 || *used >= size) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    const int printed = vsnprintf(buffer + *used, size - *used, format, arguments);
    va_end(arguments);
    if (printed < 0) {
        buffer[*used] = '\0';
        return;
    }
    // vsnprintf returns the length it wanted, not what it wrote: with size 16, *used 10 and 9
    // bytes formatted, room is 5 and *used stops at 15, on the terminator.
    const uint64_t room = size - 1 - *used;
    *used += static_cast<uint64_t>(printed) < room ? static_cast<uint64_t>(printed) : room;
}

void CopyText(char* buffer, uint64_t size, const char* text)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    if (text == nullptr) {
        text = "";
    }
    const size_t length = strnlen(text, size - 1);
    memmove(buffer, text, length);
    buffer[length] = '\0';
}

const char* LastPathComponent(const char* path)
{
    if (path == nullptr) {
        return "";
    }
    const char* slash = strrchr(path, '/');
    // A path ending in a slash comes back whole: "/a/b" gives "b", but "/a/b/" stays "/a/b/".
    return slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
}

bool ReadSmallFile(const char* path, char* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0) {
        return false;
    }
    buffer[0] = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    uint32_t filled = 0;
    // One read may return less than asked, so reading goes on until the buffer is full, keeping a
    // byte for the terminator.
    while (filled < size - 1) {
        const ssize_t bytes = read(fd, buffer + filled, size - 1 - filled);
        if (bytes <= 0) {
            break;
        }
        filled += static_cast<uint32_t>(bytes);
    }
    buffer[filled] = '\0';
    close(fd);
    return true;
}

} // namespace quaver::System_quaver
