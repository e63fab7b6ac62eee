// The archive step's file access: plain descriptor reads of collected files that are regular
// files when opened.
#include "Archive/CollectedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/Posix/WholeIO.h"

namespace Vellicor {

CollectedFile::~CollectedFile()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CollectedFile::Open(const char* path)
{
    if (path == nullptr || m_fd >= 0)
        return false;
    // The file may have been replaced since the walk: only a regular file is read, and a FIFO or
    // a device put in its place is never waited on.
    struct stat status;
    m_fd = Platform::Posix::OpenRegularFile(path, &status);
    if (m_fd >= 0)
        m_permissions = static_cast<uint32_t>(status.st_mode & 0777);
    return m_fd >= 0;
}

bool CollectedFile::ReadAt(void* buffer, int64_t offset, int32_t* count)
{
    if (m_fd < 0 || buffer == nullptr || count == nullptr || *count < 0 || offset < 0)
        return false;
    char* bytes = static_cast<char*>(buffer);
    int32_t done = 0;
    while (done < *count) {
        const ssize_t got = pread(m_fd, bytes + done, static_cast<size_t>(*count - done), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *count = done;
            return false;
        }
        if (got == 0)
            break;
        done += static_cast<int32_t>(got);
        offset += got;
    }
    *count = done;
    return true;
}

} // namespace Vellicor
