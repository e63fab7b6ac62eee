// Unique temporary folders and files.
//
// The folder names come from a process-wide linear congruential generator seeded once with the
// tick clock. The shared "Kestrave" folder in the temporary items is accepted only when it is a
// real folder owned by the user, and each candidate folder is made fresh inside it (an existing one
// counts as a failed try), so that another user cannot plant either in a shared temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "System/Process/Process.h"
#include "System/String/Path.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Kestrave::Process {
namespace {

std::atomic<uint32_t> s_NameState{0};
std::atomic<bool> s_NameSeeded{false};

uint32_t Step(uint32_t state)
{
    return state * 1103515245u + 12345u;
}

// Two generator steps per number: the upper halves of both make the 32 bits.
uint32_t NextName()
{
    if (!s_NameSeeded.exchange(true))
        s_NameState.store(static_cast<uint32_t>(Time::GetTicksMs()));
    uint32_t state = s_NameState.load();
    uint32_t first, second;
    do {
        first = Step(state);
        second = Step(first);
    } while (!s_NameState.compare_exchange_weak(state, second));
    return (first & 0xFFFF0000u) | (second >> 16);
}

// Opens the base folder, making it when missing; only a real folder owned by the user is taken.
int OpenBaseFolder(const char* base)
{
    if (mkdir(base, 0700) != 0 && errno != EEXIST)
        return -1;
    int fd = open(base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool MakeUniqueTempFolder(const char* prefix, char* out, int32_t size)
{
    char temp[1024];
    if (!GetTemporaryItemsFolder(temp, sizeof temp))
        return false;
    char base[1024];
    if (!Path::Join(base, sizeof base, temp, "Kestrave"))
        return Path::FailJoin("MakeUniqueTempFolder", temp, "Kestrave", sizeof base);
    for (int attempt = 0; attempt < 3; ++attempt) {
        char name[256];
        String::Format(name, "%s_%08X", prefix ? prefix : "Temp", NextName());
        // A folder whose name would not reach the caller whole is never made: a caller that
        // removes its temporary folder must not remove another one.
        char candidate[1024];
        if (!Path::Join(candidate, sizeof candidate, base, name))
            return Path::FailJoin("MakeUniqueTempFolder", base, name, sizeof candidate);
        if (out && size > 0 && String::Length(candidate) >= static_cast<size_t>(size))
            return Path::FailTooLong("MakeUniqueTempFolder", candidate, String::Length(candidate),
                                     static_cast<size_t>(size) - 1);
        int fd = OpenBaseFolder(base);
        if (fd < 0)
            continue;
        bool made = mkdirat(fd, name, 0700) == 0;
        close(fd);
        if (!made)
            continue;
        if (out && size > 0)
            String::Copy(out, candidate, static_cast<size_t>(size));
        return true;
    }
    return false;
}

bool MakeTempFile(const char* folder, const char* prefix, char* path)
{
    if (!path)
        return false;
    path[0] = '\0';
    const char* f = folder ? folder : "";
    size_t length = strlen(f);
    const char* separator = (length > 0 && f[length - 1] == '/') ? "" : "/";
    char pattern[1024];
    int n = snprintf(pattern, sizeof pattern, "%s%s%sXXXXXXXX", f, separator, prefix ? prefix : "");
    if (n < 0)
        return false;
    if (n > 1021)
        return Path::FailTooLong("MakeTempFile", pattern, static_cast<size_t>(n), 1021);
    int fd = mkstemp(pattern);
    if (fd < 0)
        return false;
    close(fd);
    String::Copy(path, pattern, 1024);
    return true;
}

} // namespace Kestrave::Process
