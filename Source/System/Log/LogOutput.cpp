// Log output: the time prefix of an entry, and an entry handed to the kernel in one call, so that
// what a call reported as written survives the process however it ends.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>

#include "System/Log/LogInternal.h"

namespace System_Log {

void FormatTimePrefix(char* text)
{
    // Only the time of day is written, so it comes straight from the seconds of the day.
    Kestrave::Time::Timestamp now = Kestrave::Time::Now();
    int64_t seconds = Kestrave::Time::ToUnixSeconds(now);
    int64_t ofDay = seconds % 86400;
    if (ofDay < 0)
        ofDay += 86400;
    int64_t fraction = now % 1000000000;
    if (fraction < 0)
        fraction += 1000000000;
    int32_t fields[4] = {static_cast<int32_t>(ofDay / 3600), static_cast<int32_t>(ofDay / 60 % 60),
                         static_cast<int32_t>(ofDay % 60), static_cast<int32_t>(fraction / 100000)};
    // "hh:mm:ss.ffff "
    text[0] = static_cast<char>('0' + fields[0] / 10);
    text[1] = static_cast<char>('0' + fields[0] % 10);
    text[2] = ':';
    text[3] = static_cast<char>('0' + fields[1] / 10);
    text[4] = static_cast<char>('0' + fields[1] % 10);
    text[5] = ':';
    text[6] = static_cast<char>('0' + fields[2] / 10);
    text[7] = static_cast<char>('0' + fields[2] % 10);
    text[8] = '.';
    for (int i = 0, f = fields[3]; i < 4; ++i, f /= 10)
        text[12 - i] = static_cast<char>('0' + f % 10);
    text[13] = ' ';
    text[14] = '\0';
}

bool WriteEntry(FILE* file, const char* prefix, size_t prefixLength, const void* data,
                size_t length)
{
    const int fd = fileno(file);
    iovec parts[2] = {{const_cast<char*>(prefix), prefixLength}, {const_cast<void*>(data), length}};
    const size_t total = prefixLength + length;
    if (total == 0)
        return true;
    ssize_t written;
    do
        written = prefixLength == 0 ? write(fd, data, length) : writev(fd, parts, 2);
    while (written < 0 && errno == EINTR);
    if (written == static_cast<ssize_t>(total))
        return true;
    // A part of an entry (a full disk, a size limit) is taken back, so that the file never holds
    // a cut entry; the entry counts as not written.
    if (written > 0) {
        off_t end = lseek(fd, 0, SEEK_CUR);
        if (end >= written && ftruncate(fd, end - written) == 0)
            lseek(fd, end - written, SEEK_SET);
    }
    return false;
}

bool FileRemoved(FILE* file)
{
    // Only the link count is asked for: a query that includes the file's times makes the kernel
    // give the next write a fine-grained time stamp, which costs that write an inode update.
    struct statx status;
    return statx(fileno(file), "", AT_EMPTY_PATH, STATX_NLINK, &status) == 0 &&
           (status.stx_mask & STATX_NLINK) != 0 && status.stx_nlink == 0;
}

} // namespace System_Log
