// Threads with a stack of a given size. A thread that mostly waits (on the network, on a look-up)
// needs little stack, while the default size follows the process's stack limit (8 MiB as a rule):
// a few hundred such threads would hold gigabytes of address space for nothing, and a small stack
// limit would give a thread that does real work too little.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace Platform::Posix {

// The stack of a thread that waits on a look-up in the C library (addresses, services).
inline constexpr size_t k_waitingThreadStack = 256 * 1024;

// Starts a joinable thread that runs entry(argument) on a stack of `stackBytes` (at least the
// system's smallest). 0, or the pthread error when no thread can be made.
int StartSizedThread(pthread_t* thread, void* (*entry)(void*), void* argument, size_t stackBytes);

// Starts a detached thread that runs `body` on a stack of `stackBytes` (at least the system's
// smallest). False when no thread can be made; `body` then never runs. The body must not throw.
bool StartDetachedThread(std::function<void()> body, size_t stackBytes);

} // namespace Platform::Posix
