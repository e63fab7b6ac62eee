// The archive library's per-thread values.
#include "Packages/Tesral/ThreadValues.h"

#include "System/Thread/TLS.h"

namespace System_Tesral {

namespace {

// Keeps one ThreadValues per thread behind a single TLS slot; the getters hand out pointers into
// the calling thread's own copy, which Values makes on first use.
struct ThreadValues
{
    int32_t teardownNesting = 0;
    uint8_t readRetry = 0;
};

Kestrave::Thread::TLSSlot s_threadValues;

void* MakeValues(void*)
{
    return new ThreadValues();
}

void DestroyValues(void* values)
{
    delete static_cast<ThreadValues*>(values);
}

ThreadValues* Values()
{
    return static_cast<ThreadValues*>(
        Kestrave::Thread::TLSGetOrCreate(&s_threadValues, &MakeValues, nullptr, &DestroyValues));
}

} // namespace

int32_t* GetTeardownNesting()
{
    return &Values()->teardownNesting;
}

uint8_t* GetReadRetryFlag()
{
    return &Values()->readRetry;
}

void CreateThreadValues()
{
    Values()->teardownNesting = 0;
}

// Does nothing while the slot is unallocated. The value goes first, because it is reached through
// the slot that is then freed.
void ReleaseThreadValues()
{
    if (!Kestrave::Thread::TLSSlotIsAllocated(&s_threadValues))
        return;
    Kestrave::Thread::TLSDestroyValue(&s_threadValues);
    Kestrave::Thread::TLSSlotFree(&s_threadValues);
}

} // namespace System_Tesral
