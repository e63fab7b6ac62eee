// Shared memory named after a file path, so that several processes can share state about a file.
//
// Each block is a POSIX shared-memory object: a header page with the table of the processes that
// use it and a process-shared lock word, followed by the data. The first user learns that the
// contents are new and initialises them; the last user to close removes the object. A process
// that died while listed is cleared by the next open, and a header lock left by a dead process
// (reaped or not) is taken over. A header lock that a live process keeps for more than 5 seconds
// makes an open fail, and a close leave the table as it is, with the reason on the error stack.
#pragma once

#include <cstdint>

namespace Kestrave::Memory {

struct SharedMemory;

// Opens or creates the block for the path and data size. Returns 0 on failure (null path, the
// object cannot be opened or mapped, or its header lock stays taken; nothing stays open), 1 when
// this open made the contents new (the caller initialises them), 2 when others already use them.
// *out gets the handle (null on failure).
int32_t SharedMemoryOpen(const char* path, uint64_t size, SharedMemory** out);

// The data mapping of the handle that *handle points to; null for a null handle.
void* SharedMemoryGetData(SharedMemory** handle);

// Closes one open; the object is removed when no process uses it any more. Null is ignored.
void SharedMemoryClose(SharedMemory* handle);

// Writes the 32 upper-case hexadecimal digits of the block's name and a terminator into out33
// (33 characters); the object's name is the first 30 of them. False for a null path or buffer.
bool SharedMemoryName(const char* path, uint64_t size, char* out33);

} // namespace Kestrave::Memory
