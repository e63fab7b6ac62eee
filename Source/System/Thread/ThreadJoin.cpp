// Threading: joining, detaching, releasing and cancelling threads.
//
// The system thread's handle is given up exactly once: by a join or by a detach (an explicit
// Detach or the last Release). The record's `systemThread` word says which, so a joined thread is
// never detached afterwards and a detached one never joined or cancelled. A join or a cancel holds
// the handle while it uses it; a second joiner, a cancel or a detach waits until it is free again.
#include "System/Debug/Assert.h"
#include "System/Thread/ThreadInternal.h"

namespace System_Thread {
namespace {

using namespace Kestrave::Thread;

// Moves the handle from ATTACHED to `to`, waiting while another caller holds it; answers the
// state found (ATTACHED when the handle is now the caller's).
int32_t ClaimSystemThread(ThreadRecord* thread, int32_t to)
{
    for (;;) {
        int32_t expected = SYSTEM_THREAD_ATTACHED;
        if (thread->systemThread.compare_exchange_strong(expected, to))
            return SYSTEM_THREAD_ATTACHED;
        if (expected != SYSTEM_THREAD_JOINING && expected != SYSTEM_THREAD_CANCELLING)
            return expected;
        thread->systemThread.wait(expected);
    }
}

void SettleSystemThread(ThreadRecord* thread, int32_t state)
{
    thread->systemThread.store(state);
    thread->systemThread.notify_all();
}

} // namespace
} // namespace System_Thread

namespace Kestrave::Thread {

using namespace System_Thread;

bool Join(ThreadRecord* thread)
{
    if (!thread)
        return true;
    if (thread->pool)
        return JoinPooledTask(thread);
    // Nobody can wait for a detached thread's end: it answers whether its function is done.
    if (thread->systemThread.load() == SYSTEM_THREAD_DETACHED)
        return thread->state.load() < 0;
    return JoinPhysical(thread);
}

bool JoinPhysical(ThreadRecord* thread)
{
    if (!thread || thread->threadId == 0)
        return false;
    int32_t found = ClaimSystemThread(thread, SYSTEM_THREAD_JOINING);
    if (found != SYSTEM_THREAD_ATTACHED)
        return found == SYSTEM_THREAD_JOINED;
    // A thread that joins itself gets EDEADLK and keeps its handle.
    bool joined = pthread_join(thread->threadId, nullptr) == 0;
    SettleSystemThread(thread, joined ? SYSTEM_THREAD_JOINED : SYSTEM_THREAD_ATTACHED);
    return joined;
}

void Detach(ThreadRecord* thread)
{
    if (!thread || thread->threadId == 0)
        return;
    if (ClaimSystemThread(thread, SYSTEM_THREAD_DETACHED) == SYSTEM_THREAD_ATTACHED)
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
    if (thread->pool) {
        KESTRAVE_ASSERT_FAILED(
            "!\"CAUTION: killing a pooled thread will corrupt the entire thread pool\"", "");
        return KillPooledTask(thread);
    }
    if (thread->threadId == 0) {
        KESTRAVE_ASSERT(thread->threadId != 0);
        return false;
    }
    // A joined or detached system thread may be gone, and its handle with it.
    if (ClaimSystemThread(thread, SYSTEM_THREAD_CANCELLING) != SYSTEM_THREAD_ATTACHED)
        return false;
    thread->state.store(STATE_FINISHED);
    bool cancelled = pthread_cancel(thread->threadId) == 0;
    SettleSystemThread(thread, SYSTEM_THREAD_ATTACHED);
    return cancelled;
}

} // namespace Kestrave::Thread
