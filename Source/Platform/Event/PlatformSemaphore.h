// Semaphore layer: the counting semaphore behind Kestrave::Lock::Semaphore, on a POSIX sem_t whose
// timed wait runs on CLOCK_MONOTONIC. A failing system call is the assertion "result == 0".
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace System_Platform {

struct SemaphoreRecord
{
    sem_t semaphore;
    bool created; // set by SemaphoreRecordCreate, cleared by SemaphoreRecordDestroy
};

// Initial value 0.
void SemaphoreRecordCreate(SemaphoreRecord* semaphore);
// Does nothing for a record that is not created, so a second destroy is harmless.
void SemaphoreRecordDestroy(SemaphoreRecord* semaphore);
void SemaphoreRecordSignal(SemaphoreRecord* semaphore);
// Waits without limit; a wait interrupted by a signal handler is resumed.
void SemaphoreRecordWait(SemaphoreRecord* semaphore);
// True when the count was taken, false when the time ran out or the wait failed; 0 ms only looks.
bool SemaphoreRecordWaitFor(SemaphoreRecord* semaphore, uint32_t milliseconds);

} // namespace System_Platform
