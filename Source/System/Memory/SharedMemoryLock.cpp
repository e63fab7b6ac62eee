// The process-shared header lock: a pid in the header's first word, changed by compare-and-swap.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "System/Memory/SharedMemoryInternal.h"

namespace System_SharedMemory {

static_assert(std::atomic_ref<int32_t>::is_always_lock_free,
              "the lock word is shared between processes");

size_t HeaderSize()
{
    size_t page = static_cast<size_t>(getpagesize());
    return (sizeof(Header) + page - 1) / page * page;
}

bool ProcessGone(int32_t pid)
{
    if (pid <= 0)
        return true; // never hand 0 or a negative value to kill: they name process groups
    return kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

void LockHeader(Header* header, int32_t self)
{
    std::atomic_ref<int32_t> word(header->ownerLock);
    for (;;) {
        int32_t holder = 0;
        if (word.compare_exchange_strong(holder, self, std::memory_order_acq_rel))
            return;
        // Within this process the header is only changed under the process's own mutex, so a
        // lock word with our own pid was left by an earlier process that had it.
        if (holder == self || ProcessGone(holder)) {
            if (word.compare_exchange_strong(holder, self, std::memory_order_acq_rel))
                return;
        }
        usleep(0);
    }
}

void UnlockHeader(Header* header, int32_t self)
{
    std::atomic_ref<int32_t> word(header->ownerLock);
    int32_t expected = self;
    word.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

} // namespace System_SharedMemory
