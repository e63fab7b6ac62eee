// Threading: start and stop of the core's service threads.
#include "System/Thread/ServiceThread.h"

namespace System_Thread {

void StartServiceThread(ServiceThread* service, Kestrave::Thread::ThreadFunction loop,
                        const char* name)
{
    bool expected = false;
    if (!service->started.compare_exchange_strong(expected, true))
        return;
    service->run.store(true);
    Kestrave::Thread::ThreadRecord* thread = nullptr;
    if (!Kestrave::Thread::Create(loop, nullptr, &thread, name, 0, 0)) {
        service->run.store(false);
        service->started.store(false);
        return;
    }
    service->thread.store(thread);
}

void StopServiceThread(ServiceThread* service)
{
    Kestrave::Thread::ThreadRecord* thread = service->thread.exchange(nullptr);
    if (!thread)
        return;
    service->run.store(false);
    // A stop from the service thread itself (a callback or handler that ends the process) cannot
    // join it.
    if (Kestrave::Thread::GetCurrentThreadRecord() != thread)
        Kestrave::Thread::Join(thread);
    Kestrave::Thread::Release(thread);
    service->started.store(false);
}

} // namespace System_Thread
