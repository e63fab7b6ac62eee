// Storage of the per-thread error record in a thread-local storage slot whose destructor frees
// the record and its error chain when the thread ends, and the record's error-number accessors.
#include "System/Debug/ThreadErrorState.h"

#include <cstdlib>

#include "System/Debug/ErrorStack.h"
#include "System/Memory/Memory.h"
#include "System/Thread/TLS.h"

namespace Kestrave::Debug {
namespace {

Thread::TLSSlot g_StateSlot;

void DestroyState(void* value)
{
    ThreadErrorState* state = static_cast<ThreadErrorState*>(value);
    ErrorStackFree(state->top);
    free(state);
}

void* CreateState(void*)
{
    return Memory::Allocate(sizeof(ThreadErrorState), Memory::kZeroFill, __FILE__, __LINE__,
                            "ThreadErrorState");
}

} // namespace

ThreadErrorState* GetThreadErrorState()
{
    return static_cast<ThreadErrorState*>(
        Thread::TLSGetOrCreate(&g_StateSlot, &CreateState, nullptr, &DestroyState));
}

ThreadErrorState* SetLastError(int32_t code)
{
    ThreadErrorState* state = GetThreadErrorState();
    if (state)
        state->lastError = code;
    return state;
}

int32_t GetLastSystemError()
{
    ThreadErrorState* state = GetThreadErrorState();
    return state ? state->lastErrno : 0;
}

} // namespace Kestrave::Debug
