// Auto-reset event on a mutex and a CLOCK_MONOTONIC condition variable; see PlatformEvent.h.
//
// `releases` counts signals that have been given to threads already waiting. Every woken waiter
// takes one of them before it leaves, so a spurious wake-up or a second signal arriving before the
// first waiter runs can never let one signal release two waiters, nor two signals only one.
#include "Platform/Event/PlatformEvent.h"

#include <errno.h>

#include "Platform/Clock/PlatformClock.h"
#include "System/Debug/Assert.h"

namespace System_Platform {
namespace {

// The pthread calls answer an error number; the event reports them as a negative result.
void Check(int error)
{
    int result = error == 0 ? 0 : -error;
    KESTRAVE_ASSERT(result >= 0);
}

// Takes a kept signal or a release, under the event's mutex. True when one was taken.
bool TakeSignal(EventRecord* event, bool waiting)
{
    if (waiting && event->releases > 0) {
        event->releases -= 1;
        return true;
    }
    if (event->signalled) {
        event->signalled = false;
        return true;
    }
    return false;
}

} // namespace

void EventRecordCreate(EventRecord* event)
{
    event->waiters = 0;
    event->releases = 0;
    event->signalled = false;

    pthread_condattr_t attr;
    Check(pthread_condattr_init(&attr));
    Check(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC));
    Check(pthread_cond_init(&event->cond, &attr));
    pthread_condattr_destroy(&attr);
    Check(pthread_mutex_init(&event->mutex, nullptr));
    event->created = true;
}

void EventRecordDestroy(EventRecord* event)
{
    if (!event->created)
        return;
    event->created = false;
    Check(pthread_cond_destroy(&event->cond));
    Check(pthread_mutex_destroy(&event->mutex));
}

void EventRecordSignal(EventRecord* event)
{
    Check(pthread_mutex_lock(&event->mutex));
    if (event->waiters > event->releases) {
        event->releases += 1;
        Check(pthread_cond_signal(&event->cond));
    } else {
        event->signalled = true;
    }
    Check(pthread_mutex_unlock(&event->mutex));
}

void EventRecordWait(EventRecord* event)
{
    Check(pthread_mutex_lock(&event->mutex));
    if (!TakeSignal(event, false)) {
        event->waiters += 1;
        for (;;) {
            if (TakeSignal(event, true))
                break;
            int error = pthread_cond_wait(&event->cond, &event->mutex);
            if (error != 0) {
                // A broken wait would spin for ever; report it and give up the wait.
                Check(error);
                break;
            }
        }
        event->waiters -= 1;
    }
    Check(pthread_mutex_unlock(&event->mutex));
}

bool EventRecordWaitFor(EventRecord* event, uint32_t milliseconds)
{
    // The deadline is absolute on the monotonic clock, so however often the wait wakes early, the
    // time left is always measured from that clock.
    timespec deadline = ClockDeadlineAfterMs(milliseconds);
    Check(pthread_mutex_lock(&event->mutex));
    bool taken = TakeSignal(event, false);
    if (!taken && milliseconds > 0) {
        event->waiters += 1;
        for (;;) {
            taken = TakeSignal(event, true);
            if (taken)
                break;
            int error = pthread_cond_timedwait(&event->cond, &event->mutex, &deadline);
            if (error == ETIMEDOUT) {
                // A signal may have been handed over just as the time ran out: take it.
                taken = TakeSignal(event, true);
                break;
            }
            if (error != 0) {
                Check(error);
                break;
            }
        }
        event->waiters -= 1;
    }
    Check(pthread_mutex_unlock(&event->mutex));
    return taken;
}

} // namespace System_Platform
