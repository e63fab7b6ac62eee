// Storage of the per-thread error record in a thread-specific key whose destructor frees the
// record and its error chain when the thread ends.
#include "System/Debug/ThreadErrorState.h"

#include <pthread.h>

#include <cstdlib>

#include "System/Debug/ErrorStack.h"
#include "System/Memory/Memory.h"

namespace Kestrave::Debug {
namespace {

pthread_key_t g_StateKey;
pthread_once_t g_StateKeyOnce = PTHREAD_ONCE_INIT;

void DestroyState(void* value)
{
    ThreadErrorState* state = static_cast<ThreadErrorState*>(value);
    ErrorStackFree(state->top);
    free(state);
}

void CreateStateKey()
{
    pthread_key_create(&g_StateKey, &DestroyState);
}

} // namespace

ThreadErrorState* GetThreadErrorState()
{
    pthread_once(&g_StateKeyOnce, &CreateStateKey);
    ThreadErrorState* state = static_cast<ThreadErrorState*>(pthread_getspecific(g_StateKey));
    if (state != nullptr)
        return state;
    state = static_cast<ThreadErrorState*>(Memory::Allocate(
        sizeof(ThreadErrorState), Memory::kZeroFill, __FILE__, __LINE__, "ThreadErrorState"));
    if (state != nullptr && pthread_setspecific(g_StateKey, state) != 0) {
        free(state);
        state = nullptr;
    }
    return state;
}

} // namespace Kestrave::Debug
