// Detached threads of a chosen stack size over pthreads; see DetachedThread.h.
#include "Platform/Posix/DetachedThread.h"

#include <limits.h>
#include <pthread.h>

#include <algorithm>
#include <new>

namespace Platform::Posix {
namespace {

// The body travels to the new thread as a heap copy: StartDetachedThread owns it until
// pthread_create succeeds, then Run calls it once and deletes it.
void* Run(void* raw)
{
    std::function<void()>* body = static_cast<std::function<void()>*>(raw);
    (*body)();
    delete body;
    return nullptr;
}

} // namespace

bool StartDetachedThread(std::function<void()> body, size_t stackBytes)
{
    auto* held = new (std::nothrow) std::function<void()>(std::move(body));
    if (held == nullptr)
        return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete held;
        return false;
    }
    pthread_t thread;
    // The chain stops at the first failure, so no thread starts without both attributes set. A
    // stackBytes of 0 is raised to PTHREAD_STACK_MIN, since pthreads rejects smaller sizes.
    const bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_attr_setstacksize(
                             &attributes, std::max<size_t>(stackBytes, PTHREAD_STACK_MIN)) == 0 &&
                         pthread_create(&thread, &attributes, Run, held) == 0;
    pthread_attr_destroy(&attributes);
    // Only a failed start leaves the copy here; after a successful one Run may already have
    // deleted it.
    if (!started)
        delete held;
    return started;
}

} // namespace Platform::Posix
