// New files of the program's own: exclusive creation, a stale file of its own removed first.
#include "Platform/Posix/OwnFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Platform::Posix {
namespace {

// A file is created only where the name is vacant, so making way for a new one means removing the
// old one and trying again, once.
int CreateNew(const char* path, unsigned mode)
{
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

int CreateOwnFile(const char* path, unsigned mode)
{
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    int fd = CreateNew(path, mode);
    if (fd < 0 && errno == EEXIST) {
        struct stat st;
        // lstat looks at the link itself, not at its target.
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            errno = EEXIST;
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT)
            return -1;
        // Still exclusive: a file that appeared after the unlink gives EEXIST instead of being
        // opened.
        fd = CreateNew(path, mode);
    }
    // The umask may have taken bits from the mode given to open.
    if (fd >= 0 && fchmod(fd, mode & 07777) != 0) {
        // close and unlink may overwrite errno.
        const int error = errno;
        close(fd);
        unlink(path);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace Platform::Posix
