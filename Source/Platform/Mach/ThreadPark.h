// Parking threads of the own process: the stand-in for suspending a thread and reading its state.
//
// A thread is parked by sending it a real-time park signal with tgkill. Its handler copies the
// interrupted machine context into a slot of a process-wide table and waits on a futex until the
// thread is resumed; meanwhile its stack stays still and can be walked. A thread that does not
// answer within 100 ms (it blocks the signal, or is stuck in the kernel) counts as not parked, and
// the late signal, when it comes, finds no request and returns at once. A parked thread that is
// not resumed within the exception answer limit (ExceptionPorts.h) runs on by itself.
//
// Parks nest: each successful SuspendThread needs one ResumeThread. Nothing here uses the heap.
#pragma once

#include <signal.h>

#include <cstdint>

#include "Platform/Mach/ThreadState.h"

namespace Platform::Mach {

// The signal number of the park signal (a real-time signal). Installs its handler on first use.
int ParkSignal();

// Parks another thread of the process; true when it is parked (or already was: the park count
// goes up). False for the calling thread, an unknown thread, a thread that does not answer within
// 100 ms, or when all park slots are taken.
bool SuspendThread(uint32_t thread);

// Takes back one park of the thread; the last one lets it run. False when it is not parked.
bool ResumeThread(uint32_t thread);

// The machine context of another thread: parks it, copies the context it was parked with, and
// resumes it (a thread that was already parked stays parked). False when it cannot be parked.
bool CopyParkedContext(uint32_t thread, ThreadContext* record);

// The address of the C library's signal return trampoline (the restorer that a signal handler
// returns to), taken from the park signal's action; 0 when unknown.
uint64_t SignalRestorerAddress();

// Blocks the park signal in the calling thread for its lifetime. A thread that parks others holds
// one while it does, so that two threads parking each other cannot both end up parked.
class ParkSignalGuard
{
public:
    ParkSignalGuard();
    ~ParkSignalGuard();
    ParkSignalGuard(const ParkSignalGuard&) = delete;
    ParkSignalGuard& operator=(const ParkSignalGuard&) = delete;

private:
    sigset_t m_Previous;
    bool m_Restore;
};

} // namespace Platform::Mach
