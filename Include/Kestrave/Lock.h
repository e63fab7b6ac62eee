// Synchronisation primitives of the core library: a recursive mutex with its scope guard, try-lock
// with a time-out, an auto-reset event, a counting semaphore, a run-once gate and 64-bit atomics.
//
// Every primitive is a small record embedded in its owner; its constructor creates it and its
// destructor destroys it. A failing system call is an assertion, never an error result.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "Platform/Event/PlatformEvent.h"
#include "Platform/Event/PlatformSemaphore.h"

namespace Kestrave::Lock {

// Recursive mutex: the owning thread may enter it again and must leave it as often.
struct Mutex
{
    pthread_mutex_t m_Mutex;

    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
};

void MutexCreate(Mutex* mutex);
void MutexEnter(Mutex* mutex);
void MutexLeave(Mutex* mutex);
// The mutex when taken, null when another thread holds it.
Mutex* MutexTryEnter(Mutex* mutex);
// Tries for up to the given time; the mutex or null.
Mutex* MutexTryEnterTimeout(uint32_t milliseconds, Mutex* mutex);

// Holds a mutex for a scope.
class AutoLock
{
public:
    explicit AutoLock(Mutex* mutex) : m_Mutex(mutex) { MutexEnter(m_Mutex); }
    explicit AutoLock(Mutex& mutex) : AutoLock(&mutex) {}
    ~AutoLock() { MutexLeave(m_Mutex); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

private:
    Mutex* m_Mutex;
};

// Auto-reset event: a successful wait consumes the signal; signals given while nobody waits
// collapse into one; each signal releases one waiter.
struct Event
{
    System_Platform::EventRecord m_Event;
    int32_t ident; // from a process-wide counter; the first event gets 1

    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};

void EventCreate(Event* event);
void EventDestroy(Event* event);
void EventSet(Event* event);
void EventWait(Event* event);
// The event when it was signalled, null on time-out.
Event* EventWaitTimeout(uint32_t milliseconds, Event* event);
// Clearing a kept signal is not supported by the event: fails the assertion "!\"Unsupported\""
// and does nothing else.
void EventReset(Event* event);

// Counting semaphore, initial value 0.
struct Semaphore
{
    System_Platform::SemaphoreRecord semaphore;
    int32_t ident; // from a process-wide counter of its own; the first semaphore gets 1

    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
};

void SemaphoreCreate(Semaphore* semaphore);
void SemaphoreDestroy(Semaphore* semaphore);
void SemaphoreSignal(Semaphore* semaphore);
void SemaphoreWait(Semaphore* semaphore);
// The semaphore on success, null on time-out.
Semaphore* SemaphoreWaitTimeout(uint32_t milliseconds, Semaphore* semaphore);

// Run-once gate; zero-initialised (constant initialisation is enough).
struct Once
{
    std::atomic<int32_t> done{0};
    std::atomic<int32_t> entered{0};
};

// Runs the function once per record; late callers wait until it has finished. The function must
// not call CallOnce on the same record: that is an assertion, and the inner call returns.
void CallOnce(Once* once, void (*function)(void*), void* argument);

// Atomic add of 1 or -1 with a full barrier; the new value.
int64_t AtomicIncrement64(int64_t* value);
int64_t AtomicDecrement64(int64_t* value);

} // namespace Kestrave::Lock

// ---------------------------------------------------------------------------------------------
// Reference counting (Kestrave::Lock::RefCounted, Kestrave::Jobs::RefPtr) lives in its own header.
#include "Kestrave/RefCounted.h"
