// Counting semaphore on POSIX sem_t; see PlatformSemaphore.h.
//
// sem_wait and sem_clockwait are never restarted after a signal handler has run, whatever the
// handler's flags: both waits retry on EINTR. The timed wait keeps one absolute CLOCK_MONOTONIC
// deadline, so a retry waits only for the time that is left.
#include "Platform/Event/PlatformSemaphore.h"

#include <errno.h>

#include "Platform/Clock/PlatformClock.h"
#include "System/Debug/Assert.h"

namespace System_Platform {

void SemaphoreRecordCreate(SemaphoreRecord* semaphore)
{
    int result = sem_init(&semaphore->semaphore, 0, 0);
    KESTRAVE_ASSERT(result == 0);
    semaphore->created = result == 0;
}

void SemaphoreRecordDestroy(SemaphoreRecord* semaphore)
{
    if (!semaphore->created)
        return;
    semaphore->created = false;
    int result = sem_destroy(&semaphore->semaphore);
    KESTRAVE_ASSERT(result == 0);
}

void SemaphoreRecordSignal(SemaphoreRecord* semaphore)
{
    int result = sem_post(&semaphore->semaphore);
    KESTRAVE_ASSERT(result == 0);
}

void SemaphoreRecordWait(SemaphoreRecord* semaphore)
{
    int result;
    do {
        result = sem_wait(&semaphore->semaphore);
    } while (result != 0 && errno == EINTR);
    KESTRAVE_ASSERT(result == 0);
}

bool SemaphoreRecordWaitFor(SemaphoreRecord* semaphore, uint32_t milliseconds)
{
    if (milliseconds == 0)
        return sem_trywait(&semaphore->semaphore) == 0;
    timespec deadline = ClockDeadlineAfterMs(milliseconds);
    int result;
    do {
        result = sem_clockwait(&semaphore->semaphore, CLOCK_MONOTONIC, &deadline);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

} // namespace System_Platform
