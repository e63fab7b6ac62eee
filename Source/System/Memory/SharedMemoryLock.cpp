// The process-shared header lock: a pid in the header's first word, changed by compare-and-swap.
//
// A holder that has ended, reaped or not, is taken over. A live holder is waited for with a
// growing sleep, never a busy spin, and for a bounded time only: a process stopped or stuck while
// holding the lock makes the wait fail with a reason instead of hanging every user of the object.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "System/Debug/ErrorStack.h"
#include "System/Memory/SharedMemoryInternal.h"

namespace System_SharedMemory {
namespace {

static_assert(std::atomic_ref<int32_t>::is_always_lock_free,
              "the lock word is shared between processes");

// The header is held for a few table updates at a time; a holder that keeps it this long is
// stopped or stuck.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kFirstPause = std::chrono::microseconds(20);
constexpr auto kLongestPause = std::chrono::milliseconds(5);

// The error stack's file-system category and its code for a system error (the base plus the
// error number).
constexpr int32_t kFileSystemCategory = 1;
constexpr int32_t kSystemBase = 100;

// True when the process has ended but is not reaped yet: a zombie still answers kill(pid, 0).
// A state that cannot be read counts as running.
bool HasEnded(int32_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return false;
    text[length] = '\0';
    // "pid (name) state ...": the name may hold anything, ')' included, so the last ')' ends it.
    const char* end = std::strrchr(text, ')');
    if (!end || end[1] != ' ')
        return false;
    char state = end[2];
    return state == 'Z' || state == 'X';
}

} // namespace

size_t HeaderSize()
{
    size_t page = static_cast<size_t>(getpagesize());
    return (sizeof(Header) + page - 1) / page * page;
}

bool ProcessGone(int32_t pid)
{
    if (pid <= 0)
        return true; // never hand 0 or a negative value to kill: they name process groups
    if (kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH)
        return true;
    return HasEnded(pid);
}

bool LockHeader(Header* header, int32_t self)
{
    std::atomic_ref<int32_t> word(header->ownerLock);
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstPause);
    for (;;) {
        int32_t holder = 0;
        if (word.compare_exchange_strong(holder, self, std::memory_order_acq_rel))
            return true;
        // Within this process the header is only changed under the process's own mutex, so a
        // lock word with our own pid was left by an earlier process that had it.
        if (holder == self || ProcessGone(holder)) {
            if (word.compare_exchange_strong(holder, self, std::memory_order_acq_rel))
                return true;
            continue; // another waiter took it over first, or it was released: look again
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "SharedMemory - the header lock is held by process %d, still running "
                          "after %lld s",
                          holder, static_cast<long long>(kLockWait.count()));
            Kestrave::Debug::PushError(kSystemBase + ETIMEDOUT, text, kFileSystemCategory);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::nanoseconds>(pause * 2, kLongestPause);
    }
}

void UnlockHeader(Header* header, int32_t self)
{
    std::atomic_ref<int32_t> word(header->ownerLock);
    int32_t expected = self;
    word.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

} // namespace System_SharedMemory
