// Whole reads and writes, retrying interrupted calls.
#include "Platform/Posix/WholeIO.h"

#include <unistd.h>

#include <cerrno>

namespace Platform::Posix {

// Loops turn the partial transfers of read and write into whole ones, and errno 0 marks a transfer
// that stopped short without a system error.
bool WriteWhole(int descriptor, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(descriptor, bytes, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        if (written == 0) {
            errno = 0;
            return false;
        }
        // If 6 of 10 bytes were written, the next call starts at the seventh with 4 left.
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool ReadUpTo(int descriptor, void* data, size_t size, size_t* done)
{
    char* bytes = static_cast<char*>(data);
    size_t got = 0;
    bool ok = true;
    while (got < size) {
        const ssize_t n = read(descriptor, bytes + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero is the end of the data and counts as success; only a negative result is a
            // failure.
            ok = n == 0;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // Set after a failure too, so the caller knows how much arrived before it.
    if (done)
        *done = got;
    return ok;
}

bool ReadWhole(int descriptor, void* data, size_t size)
{
    size_t done = 0;
    if (!ReadUpTo(descriptor, data, size, &done))
        return false;
    if (done == size)
        return true;
    errno = 0;
    return false;
}

} // namespace Platform::Posix
