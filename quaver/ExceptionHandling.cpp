// The installer's process-wide state and the beginning and end of handling an event: the handling
// flag, the memory reserve, and holding the other threads of the process while an event is
// handled.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <atomic>

#include "Platform/Mach/ExceptionPorts.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Mach/ThreadPark.h"
#include "Platform/Posix/Futex.h"
#include "quaver/ExceptionInternal.h"

namespace quaver {

namespace {

// Size of both arrays in SuspensionList and the limit handed to ListThreads, so the three stay in
// step.
constexpr uint32_t k_MaxThreads = 1024;
constexpr size_t k_HandlerStackBytes = 8 * 1024 * 1024;

std::atomic<exception_callback> s_Callback{nullptr};
// True from BeginHandling to EndHandling. It drops even when the event itself is kept, so a clear
// flag does not mean that s_EventThread is 0.
std::atomic<bool> s_Handling{false};
// The thread whose event is under way (0: none), and the thread that handles it.
std::atomic<uint32_t> s_EventThread{0};
std::atomic<uint32_t> s_HandlingThread{0};
// Counts the ends of events; waiting threads sleep on it.
std::atomic<uint32_t> s_EventGeneration{0};

void* s_exception_memory = nullptr;
uint64_t s_exception_memory_size_bytes = 0x1000000;
// Set only after the pointer is stored; whoever swaps it back to false owns the unmapping.
std::atomic<bool> s_ReserveHeld{false};

std::atomic<uint32_t> s_main_thread{0};
std::atomic<uint32_t> s_ExceptionHandlerThread{0};
std::atomic<uint32_t> s_FatalExceptionHandlerThread{0};
std::atomic<uint32_t> s_AsyncSignalThread{0};

System_quaver::SavedPorts s_SavedPorts{};

// The threads held for the event being handled.
struct SuspensionList
{
    uint32_t count;
    uint32_t threads[k_MaxThreads];
    // True only where SuspendThread returned true for the same index, so that only those threads
    // are resumed.
    bool suspended[k_MaxThreads];
    sigset_t previousMask;
    bool maskSaved;
};

// One list is enough because one event is handled at a time. Being static, it needs no allocation
// while other threads are held.
SuspensionList s_Suspension{};

} // namespace

namespace System_quaver {

exception_callback GetCallback()
{
    return s_Callback.load(std::memory_order_acquire);
}

void SetCallback(exception_callback callback)
{
    s_Callback.store(callback, std::memory_order_release);
}

void MakeReserve()
{
    void* block = mmap(nullptr, s_exception_memory_size_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        return;
    }
    s_exception_memory = block;
    s_ReserveHeld.store(true, std::memory_order_release);
}

EventClaim ClaimEvent(uint32_t eventThread)
{
    // The handling thread reporting an event of its own would otherwise wait for itself. With
    // thread 7's event handled by thread 9, a claim for 9 is dropped, one for 12 is busy, and one
    // for 7 is taken again.
    if (s_Handling.load(std::memory_order_acquire) &&
        s_HandlingThread.load(std::memory_order_acquire) == eventThread) {
        return kEventDropped;
    }
    uint32_t expected = 0;
    // A failed exchange writes the current owner into expected, so the second test recognises a
    // thread whose earlier event was kept by EndHandling(true).
    if (s_EventThread.compare_exchange_strong(expected, eventThread, std::memory_order_acq_rel) ||
        expected == eventThread) {
        return kEventTaken;
    }
    return kEventBusy;
}

void WaitForEventAtExit()
{
    const uint32_t self = Platform::Mach::CurrentThreadId();
    for (;;) {
        // Read before the owner: if the event ends between the two loads, the count has already
        // moved on and WaitForEvents returns at once.
        const uint32_t generation = EventGeneration();
        const uint32_t owner = s_EventThread.load(std::memory_order_acquire);
        if (owner == 0 || owner == self) {
            return;
        }
        WaitForEvents(generation);
    }
}

// All waiters wake together and compete again in ClaimEvent; the losers sleep until the next event
// ends.
bool TakeOwnEvent()
{
    const uint32_t self = Platform::Mach::CurrentThreadId();
    for (;;) {
        const uint32_t generation = EventGeneration();
        const EventClaim claim = ClaimEvent(self);
        if (claim != kEventBusy) {
            return claim == kEventTaken;
        }
        WaitForEvents(generation);
    }
}

uint32_t EventGeneration()
{
    return s_EventGeneration.load(std::memory_order_acquire);
}

void WaitForEvents(uint32_t generation)
{
    // A futex wait can return without a change of the count, so the count is tested again after
    // each wake.
    while (s_EventGeneration.load(std::memory_order_acquire) == generation) {
        Platform::Posix::FutexWait(&s_EventGeneration, generation, -1);
    }
}

void BeginHandling()
{
    s_Handling.store(true, std::memory_order_release);
    s_HandlingThread.store(Platform::Mach::CurrentThreadId(), std::memory_order_release);
    // The swap lets only the first event unmap the reserve; later events find false and skip it.
    if (s_ReserveHeld.exchange(false, std::memory_order_acq_rel)) {
        munmap(s_exception_memory, s_exception_memory_size_bytes);
        s_exception_memory = nullptr;
    }
}

bool IsHandling()
{
    return s_Handling.load(std::memory_order_acquire);
}

void SuspendOtherThreads()
{
    SuspensionList& list = s_Suspension;
    // While this thread holds others it must not be held itself.
    sigset_t park;
    sigemptyset(&park);
    sigaddset(&park, Platform::Mach::ParkSignal());
    // The mask belongs to the calling thread, so ResumeOtherThreads must run on this same thread
    // to restore it.
    list.maskSaved = pthread_sigmask(SIG_BLOCK, &park, &list.previousMask) == 0;

    const uint32_t self = Platform::Mach::CurrentThreadId();
    // The two exception handler threads keep running. The async signal thread is not exempt: it is
    // held too unless it is the caller.
    const uint32_t first = s_ExceptionHandlerThread.load();
    const uint32_t second = s_FatalExceptionHandlerThread.load();
    list.count = Platform::Mach::ListThreads(list.threads, k_MaxThreads);
    for (uint32_t i = 0; i < list.count; ++i) {
        const uint32_t thread = list.threads[i];
        list.suspended[i] = thread != self && thread != first && thread != second &&
                            Platform::Mach::SuspendThread(thread);
    }
}

// Harmless when nothing is held: the count is 0 and maskSaved is false, so EndHandling can call it
// in every case.
void ResumeOtherThreads()
{
    SuspensionList& list = s_Suspension;
    for (uint32_t i = 0; i < list.count; ++i) {
        if (list.suspended[i]) {
            Platform::Mach::ResumeThread(list.threads[i]);
        }
        list.suspended[i] = false;
    }
    list.count = 0;
    // Restored last, so that this thread cannot be parked while others still depend on it to let
    // them run.
    if (list.maskSaved) {
        pthread_sigmask(SIG_SETMASK, &list.previousMask, nullptr);
        list.maskSaved = false;
    }
}

void EndHandling(bool keepEvent)
{
    // The shared list, the handling thread and the flag are reset while the event is still owned.
    // Were s_EventThread cleared first, the next handler could begin and have its own state wiped
    // here.
    ResumeOtherThreads();
    s_HandlingThread.store(0, std::memory_order_release);
    s_Handling.store(false, std::memory_order_release);
    if (keepEvent) {
        return;
    }
    // The owner is cleared before the count rises. In the other order a waiter could read the new
    // count, still find the event busy, and sleep through this end until a later one.
    s_EventThread.store(0, std::memory_order_release);
    s_EventGeneration.fetch_add(1, std::memory_order_acq_rel);
    Platform::Posix::FutexWake(&s_EventGeneration);
    // These waiters do not sleep on the futex above, so each needs its own wake.
    Platform::Mach::WakeWaitingExceptions();
    WakeAsyncSignalThread();
}

uint32_t MainThread()
{
    return s_main_thread.load(std::memory_order_acquire);
}

// Stores the caller's id, so it has to be called on the main thread itself.
void RecordMainThread()
{
    s_main_thread.store(Platform::Mach::CurrentThreadId(), std::memory_order_release);
}

void SetExceptionHandlerThread(uint32_t thread)
{
    s_ExceptionHandlerThread.store(thread, std::memory_order_release);
}

void SetFatalExceptionHandlerThread(uint32_t thread)
{
    s_FatalExceptionHandlerThread.store(thread, std::memory_order_release);
}

void SetAsyncSignalThread(uint32_t thread)
{
    s_AsyncSignalThread.store(thread, std::memory_order_release);
}

uint32_t AsyncSignalThread()
{
    return s_AsyncSignalThread.load(std::memory_order_acquire);
}

SavedPorts* GetSavedPorts()
{
    return &s_SavedPorts;
}

bool StartHandlerThread(void* (*entry)(void*), void* argument)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    // Nobody joins these threads and the handle is discarded; detached, they release their
    // resources when they end.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, k_HandlerStackBytes);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes, entry, argument) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

void AsynchronousSignalSet(sigset_t* set)
{
    sigemptyset(set);
    // SIGKILL cannot be blocked; the system ignores it in a mask, so its presence changes nothing.
    for (int signal : {SIGINT, SIGQUIT, SIGABRT, SIGKILL, SIGTERM}) {
        sigaddset(set, signal);
    }
}

} // namespace System_quaver

uint32_t mac_exception_handler_thread()
{
    return s_ExceptionHandlerThread.load(std::memory_order_acquire);
}

uint32_t mac_fatal_exception_handler_thread()
{
    return s_FatalExceptionHandlerThread.load(std::memory_order_acquire);
}

void mac_exception_debug() {}

} // namespace quaver
