// Counting semaphore over the semaphore layer, with identifiers from a process-wide counter.
#include "Kestrave/Lock.h"

namespace Kestrave::Lock {
namespace {

// Wraps the platform semaphore record: the constructor creates it, the destructor destroys it, and
// signal and wait pass straight through to it.
std::atomic<int32_t> s_SemaphoreIdent{0};

} // namespace

Semaphore::Semaphore()
{
    SemaphoreCreate(this);
}

Semaphore::~Semaphore()
{
    SemaphoreDestroy(this);
}

void SemaphoreCreate(Semaphore* semaphore)
{
    // fetch_add returns the old value, so the + 1 makes the first ident 1; relaxed order is enough
    // because the counter orders no other data.
    semaphore->ident = s_SemaphoreIdent.fetch_add(1, std::memory_order_relaxed) + 1;
    System_Platform::SemaphoreRecordCreate(&semaphore->semaphore);
}

void SemaphoreDestroy(Semaphore* semaphore)
{
    System_Platform::SemaphoreRecordDestroy(&semaphore->semaphore);
}

void SemaphoreSignal(Semaphore* semaphore)
{
    System_Platform::SemaphoreRecordSignal(&semaphore->semaphore);
}

void SemaphoreWait(Semaphore* semaphore)
{
    System_Platform::SemaphoreRecordWait(&semaphore->semaphore);
}

// Answers the semaphore itself when the platform wait reports success, and null otherwise.
Semaphore* SemaphoreWaitTimeout(uint32_t milliseconds, Semaphore* semaphore)
{
    return System_Platform::SemaphoreRecordWaitFor(&semaphore->semaphore, milliseconds) ? semaphore
                                                                                        : nullptr;
}

} // namespace Kestrave::Lock
