// Shared memory internals: the object header (a layout shared between processes), the open
// handle and the header lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace System_SharedMemory {

constexpr int32_t kProcessSlots = 64;
constexpr size_t kNameLength = 30;

// Front of every object; the data starts at the header size (this record rounded up to a page).
struct Header
{
    int32_t ownerLock; // pid of the process holding the header lock, 0 when free, < 0 damaged
    int32_t openCount; // opens not yet closed, over all processes
    int32_t pids[kProcessSlots]; // processes using the object, 0 = free slot
};
static_assert(sizeof(Header) == 264, "the header layout is shared between processes");

// The header size: the header rounded up to whole pages.
size_t HeaderSize();

// True only when the process is known to be gone: kill answers ESRCH, or it has ended and waits
// to be reaped (a zombie). A process of another user still counts as alive. Non-positive
// identifiers count as gone.
bool ProcessGone(int32_t pid);

// Takes the header lock for this process, taking over a lock whose holder is gone. While another
// live process holds it, waits with a growing pause for at most 5 seconds; after that false, with
// the reason on the error stack.
bool LockHeader(Header* header, int32_t self);
void UnlockHeader(Header* header, int32_t self);

} // namespace System_SharedMemory

namespace Kestrave::Memory {

struct SharedMemory
{
    std::string name; // object name without a leading '/'
    int descriptor;
    void* data;
    size_t dataLength; // mapped data bytes (whole pages)
    System_SharedMemory::Header* header;
    size_t headerSize;
    uint64_t size; // data size asked for
};

} // namespace Kestrave::Memory
