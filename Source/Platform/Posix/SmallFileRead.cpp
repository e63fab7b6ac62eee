// The one opener of regular files for reading (non-blocking open, the status of the open
// descriptor) and the one reader of small files at known paths: regular files up to a size
// limit, one read into one buffer.
#include "Platform/Posix/WholeIO.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Platform::Posix {
namespace {

SmallFile Refuse(std::string* reason, std::string text)
{
    if (reason)
        *reason = std::move(text);
    return SmallFile::Refused;
}

SmallFile RefuseWithError(std::string* reason, const char* what, int error)
{
    return Refuse(reason, std::string(what) + ": " + strerror(error));
}

} // namespace

int OpenRegularFile(const char* path, struct stat* status)
{
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error == EINVAL ? EIO : error;
        return -1;
    }
    if (status)
        *status = st;
    const int flags = fcntl(fd, F_GETFL);
    if (!S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

SmallFile ReadSmallFile(const char* path, size_t largest, std::string* out, std::string* reason,
                        struct stat* status)
{
    if (!path || !*path || !out)
        return SmallFile::Missing;
    struct stat st
    {};
    const int fd = OpenRegularFile(path, &st);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return SmallFile::Missing;
        if (error == EINVAL) {
            if (status)
                *status = st;
            return Refuse(reason, "not a regular file");
        }
        return RefuseWithError(reason, "cannot open", error);
    }
    if (status)
        *status = st;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > largest) {
        close(fd);
        return Refuse(reason, "larger than " + std::to_string(largest) + " bytes");
    }
    std::string bytes;
    size_t done = 0;
    bool ok = true;
    if (st.st_size > 0) {
        bytes.resize(static_cast<size_t>(st.st_size));
        ok = ReadUpTo(fd, bytes.data(), bytes.size(), &done);
    } else {
        // A regular file that reports no size may still hold bytes (kernel files): read until
        // its end, or until one byte more than allowed tells a larger one.
        for (size_t got = 1; ok && got != 0 && done <= largest;) {
            bytes.resize(std::min(largest + 1, std::max<size_t>(4096, 2 * done)));
            ok = ReadUpTo(fd, bytes.data() + done, bytes.size() - done, &got);
            done += got;
            if (done < bytes.size())
                break; // the end of the data
        }
    }
    const int error = errno;
    close(fd);
    if (!ok)
        return RefuseWithError(reason, "cannot read", error);
    if (done > largest)
        return Refuse(reason, "larger than " + std::to_string(largest) + " bytes");
    // A file that shrank since its status was taken ends early; one that grew is read as it was.
    bytes.resize(done);
    *out = std::move(bytes);
    return SmallFile::Read;
}

} // namespace Platform::Posix
