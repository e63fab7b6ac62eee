// Threads of a chosen stack size over pthreads; see SizedThread.h.
#include "Platform/Posix/SizedThread.h"

#include <limits.h>

#include <algorithm>
#include <new>

namespace Platform::Posix {
namespace {

// Threads start through one helper that sets up the attributes, and a detached thread's callable
// travels to it as a heap object that this entry function runs and then deletes.
void* Run(void* raw)
{
    std::function<void()>* body = static_cast<std::function<void()>*>(raw);
    (*body)();
    delete body;
    return nullptr;
}

int Start(pthread_t* thread, void* (*entry)(void*), void* argument, size_t stackBytes,
          bool detached)
{
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error != 0)
        return error;
    if (detached)
        error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // A size under the minimum would be refused, so 0, for example, is raised to
    // PTHREAD_STACK_MIN.
    if (error == 0)
        error =
            pthread_attr_setstacksize(&attributes, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN));
    if (error == 0)
        error = pthread_create(thread, &attributes, entry, argument);
    pthread_attr_destroy(&attributes);
    return error;
}

} // namespace

int StartSizedThread(pthread_t* thread, void* (*entry)(void*), void* argument, size_t stackBytes)
{
    return Start(thread, entry, argument, stackBytes, false);
}

bool StartDetachedThread(std::function<void()> body, size_t stackBytes)
{
    // On the heap because the thread may outlive this call.
    auto* held = new (std::nothrow) std::function<void()>(std::move(body));
    if (held == nullptr)
        return false;
    pthread_t thread;
    // After a successful start the new thread owns held and may already have deleted it.
    if (Start(&thread, Run, held, stackBytes, true) == 0)
        return true;
    // Run never started, so the callable is still owned here.
    delete held;
    return false;
}

} // namespace Platform::Posix
