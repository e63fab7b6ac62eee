// Event layer: the auto-reset event behind Kestrave::Lock::Event, on a pthread mutex and a
// condition variable that times its waits on CLOCK_MONOTONIC.
//
// A signal given while a thread waits releases exactly one waiter; a signal given while every
// waiter has already been released (or nobody waits) is kept, and further ones collapse into it.
// A failing system call is the assertion "result >= 0".
#pragma once

#include <pthread.h>

#include <cstdint>

namespace System_Platform {

struct EventRecord
{
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t waiters;  // threads inside a wait
    int32_t releases; // signals handed to waiters that have not yet left their wait
    bool signalled;   // a kept signal for the next wait
    bool created;     // set by EventRecordCreate, cleared by EventRecordDestroy
};

void EventRecordCreate(EventRecord* event);
// Does nothing for a record that is not created, so a second destroy is harmless.
void EventRecordDestroy(EventRecord* event);
void EventRecordSignal(EventRecord* event);
void EventRecordWait(EventRecord* event);
// True when a signal was consumed, false when the time ran out; 0 ms only looks.
bool EventRecordWaitFor(EventRecord* event, uint32_t milliseconds);

} // namespace System_Platform
