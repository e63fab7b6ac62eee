// Holding the other threads of the process while an exception report is built.
#include <pthread.h>
#include <unistd.h>

#include "Platform/Mach/ThreadList.h"
#include "Platform/Mach/ThreadPark.h"
#include "System/Debug/Debug/ExceptionCatcher.h"
#include "quaver/ExceptionHandler.h"

namespace Kestrave::Debug {

// Holds the other threads while a report is built and lets them go afterwards. The list carries
// the state between the two calls: which threads were really held, and the caller's signal mask.
// Both calls must therefore use the same list on the same thread, as the mask belongs to the
// thread.
void SuspendOtherThreads(ThreadList* list)
{
    if (list == nullptr)
        return;
    list->task = static_cast<uint32_t>(getpid());
    list->callingThread = Platform::Mach::CurrentThreadId();
    // While this thread holds others it must not be held itself.
    sigset_t park;
    sigemptyset(&park);
    sigaddset(&park, Platform::Mach::ParkSignal());
    list->maskSaved = pthread_sigmask(SIG_BLOCK, &park, &list->previousMask) == 0;

    const uint32_t first = quaver::mac_exception_handler_thread();
    const uint32_t second = quaver::mac_fatal_exception_handler_thread();
    list->count = Platform::Mach::ListThreads(list->threads, ThreadList::kCapacity);
    for (uint32_t i = 0; i < list->count; ++i) {
        const uint32_t thread = list->threads[i];
        // SuspendThread comes last, so the calling thread and the exception handling threads are
        // not touched, and the flag is true only for a thread it reported as held.
        list->suspended[i] = thread != list->callingThread && thread != first && thread != second &&
                             !System_Debug::IsExceptionServerThread(thread) &&
                             Platform::Mach::SuspendThread(thread);
    }
}

void ResumeOtherThreads(ThreadList* list)
{
    if (list == nullptr)
        return;
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->suspended[i])
            Platform::Mach::ResumeThread(list->threads[i]);
        list->suspended[i] = false;
    }
    list->count = 0;
    // The park signal is unblocked only after the others were resumed. With the count and flags
    // cleared, a second call does nothing.
    if (list->maskSaved) {
        pthread_sigmask(SIG_SETMASK, &list->previousMask, nullptr);
        list->maskSaved = false;
    }
}

} // namespace Kestrave::Debug
