// Thread list of the own process: the entries of /proc/self/task read with getdents64 into a
// buffer on the stack, so that the list can be taken while other threads are parked.
#include "Platform/Mach/ThreadList.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace Platform::Mach {

namespace {

// The record layout that getdents64 fills.
struct DirectoryRecord
{
    uint64_t inode;
    int64_t nextOffset;
    uint16_t recordLength;
    uint8_t type;
    char name[1];
};

// A thread id from a directory entry name; 0 for "." and "..", or anything that is not a number.
uint32_t ParseThreadId(const char* name)
{
    if (name[0] == '\0') {
        return 0;
    }
    uint64_t value = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint64_t>(*c - '0');
        if (value > 0xFFFFFFFFu) {
            return 0;
        }
    }
    return static_cast<uint32_t>(value);
}

} // namespace

uint32_t CurrentThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint32_t ListThreads(uint32_t* threads, uint32_t capacity)
{
    if (threads == nullptr || capacity == 0) {
        return 0;
    }
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    alignas(8) char buffer[4096];
    uint32_t count = 0;
    while (count < capacity) {
        const long bytes = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (bytes <= 0) {
            break;
        }
        long position = 0;
        while (position < bytes && count < capacity) {
            const auto* record = reinterpret_cast<const DirectoryRecord*>(buffer + position);
            if (record->recordLength == 0) {
                break;
            }
            const uint32_t id = ParseThreadId(record->name);
            if (id != 0) {
                threads[count++] = id;
            }
            position += record->recordLength;
        }
    }
    close(fd);
    return count;
}

} // namespace Platform::Mach
