// Threading: joining, detaching, releasing and cancelling threads.
//
// The system thread's handle is given up exactly once: by a join or by a detach (an explicit
// Detach or the last Release). The record's `systemThread` word says which, so a joined thread is
// never detached afterwards and a detached one never joined or cancelled.
#include "System/Debug/Assert.h"
#include "System/Thread/ThreadInternal.h"

namespace Kestrave::Thread {

using namespace System_Thread;

bool Join(ThreadRecord* thread)
{
    if (!thread || thread->state.load() < 0)
        return true;
    if (!thread->worker || thread == WorkerPhysical(thread->worker))
        return JoinPhysical(thread);
    return JoinPooledTask(thread);
}

bool JoinPhysical(ThreadRecord* thread)
{
    if (!thread || thread->threadId == 0)
        return false;
    int32_t expected = SYSTEM_THREAD_ATTACHED;
    if (!thread->systemThread.compare_exchange_strong(expected, SYSTEM_THREAD_JOINED))
        return expected == SYSTEM_THREAD_JOINED;
    if (pthread_join(thread->threadId, nullptr) != 0) {
        thread->systemThread.store(SYSTEM_THREAD_ATTACHED);
        return false;
    }
    return true;
}

void Detach(ThreadRecord* thread)
{
    if (!thread || thread->threadId == 0)
        return;
    int32_t expected = SYSTEM_THREAD_ATTACHED;
    if (thread->systemThread.compare_exchange_strong(expected, SYSTEM_THREAD_DETACHED))
        pthread_detach(thread->threadId);
}

bool Release(ThreadRecord* thread)
{
    if (!thread)
        return true;
    if (thread->refCount.fetch_sub(1) != 1)
        return true;
    Detach(thread);
    DestroyRecord(thread);
    return true;
}

bool Kill(ThreadRecord* thread)
{
    if (!thread)
        return false;
    if (thread->worker && thread != WorkerPhysical(thread->worker)) {
        KESTRAVE_ASSERT_FAILED(
            "!\"CAUTION: killing a pooled thread will corrupt the entire thread pool\"", "");
        return KillPooledTask(thread);
    }
    if (thread->threadId == 0) {
        KESTRAVE_ASSERT(thread->threadId != 0);
        return false;
    }
    // A joined or detached system thread may be gone, and its handle with it.
    if (thread->systemThread.load() != SYSTEM_THREAD_ATTACHED)
        return false;
    thread->state.store(STATE_FINISHED);
    return pthread_cancel(thread->threadId) == 0;
}

} // namespace Kestrave::Thread
