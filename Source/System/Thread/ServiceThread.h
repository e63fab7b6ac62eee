// Threading: the core's own service threads (watchdog, housekeeper). Each starts on first use,
// runs its loop while its run flag is set, and is stopped and joined by the threading shutdown.
#pragma once

#include <atomic>

#include "System/Thread/Thread.h"

namespace System_Thread {

// Constant-initialised state of one service thread.
struct ServiceThread
{
    std::atomic<bool> run{false};     // the loop goes on while this is set
    std::atomic<bool> started{false}; // a start has been made and not undone
    std::atomic<Kestrave::Thread::ThreadRecord*> thread{nullptr}; // the handle kept for the stop
};

// Starts the thread once; later calls do nothing until it has been stopped.
void StartServiceThread(ServiceThread* service, Kestrave::Thread::ThreadFunction loop,
                        const char* name);
// Clears the run flag and joins the thread, unless called from the thread itself.
void StopServiceThread(ServiceThread* service);

} // namespace System_Thread
