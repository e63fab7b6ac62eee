// Threading: creating threads, the thread entry and suspended start.
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "System/Debug/Assert.h"
#include "System/Thread/ThreadInternal.h"

namespace System_Thread {
namespace {

std::atomic<int32_t> g_DefaultStackSize{0};
std::atomic<Kestrave::Thread::ThreadStartHook> g_StartHook{nullptr};

// Linux takes at most 15 bytes for a thread's system name: the first 15 bytes, cut back so that
// no UTF-8 sequence is split.
constexpr size_t kSystemNameBytes = 15;

void SetSystemName(const char* name)
{
    if (!name[0])
        name = "KestraveCore Thread";
    size_t length = strnlen(name, kSystemNameBytes + 1);
    if (length > kSystemNameBytes) {
        length = kSystemNameBytes;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
            --length;
    }
    char systemName[kSystemNameBytes + 1];
    std::memcpy(systemName, name, length);
    systemName[length] = '\0';
    pthread_setname_np(pthread_self(), systemName);
}

// Drops the running thread's reference however its entry is left: by the function's return or by
// cancellation, whose unwinding runs this destructor too.
class ThreadReference
{
public:
    explicit ThreadReference(ThreadRecord* record) : m_Record(record) {}
    ~ThreadReference()
    {
        // A cancel that arrives from here on would cut the release short.
        int previous;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
        m_Record->state.store(Kestrave::Thread::STATE_FINISHED);
        TLSSetValueRaw(&g_CurrentThreadSlot, nullptr);
        Kestrave::Thread::Release(m_Record);
    }
    ThreadReference(const ThreadReference&) = delete;
    ThreadReference& operator=(const ThreadReference&) = delete;

private:
    ThreadRecord* m_Record;
};

void* ThreadMain(void* argument)
{
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    TLSSetValueRaw(&g_CurrentThreadSlot, record);
    ThreadReference reference(record);

    while (record->state.load() == Kestrave::Thread::STATE_SUSPENDED)
        usleep(1000);
    // Killed while it waited to be started: the function never runs.
    if (record->state.load() < 0)
        return nullptr;

    SetSystemName(record->name);
    if (Kestrave::Thread::ThreadStartHook hook = g_StartHook.load())
        hook();
    uint32_t result = record->function(record->parameter);
    record->exitCode = static_cast<int32_t>(result);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

bool StartSystemThread(ThreadRecord* record, int32_t stackSize)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    int32_t size = stackSize;
    if (size == 0)
        size = g_DefaultStackSize.load();
    if (size > 0)
        pthread_attr_setstacksize(&attributes, static_cast<size_t>(size));
    int err = pthread_create(&record->threadId, &attributes, &ThreadMain, record);
    pthread_attr_destroy(&attributes);
    if (err != 0) {
        record->threadId = 0;
        return false;
    }
    return true;
}

} // namespace
} // namespace System_Thread

namespace Kestrave::Thread {

using namespace System_Thread;

bool Create(ThreadFunction function, void* parameter, ThreadRecord** out, const char* name,
            uint32_t flags, int32_t stackSize)
{
    if (out)
        *out = nullptr;
    InitializeThreading();
    ThreadRecord* record = MakeRecord(function, parameter, name);
    if (!record)
        return false;
    record->state.store((flags & CREATE_SUSPENDED) ? STATE_SUSPENDED : STATE_RUNNING);
    if (!StartSystemThread(record, stackSize)) {
        DestroyRecord(record);
        return false;
    }
    if (out)
        *out = record;
    else
        Release(record); // nobody to hold the creator's reference
    return true;
}

bool CreateDetached(ThreadFunction function, void* parameter, const char* name)
{
    ThreadRecord* record = nullptr;
    bool created = Create(function, parameter, &record, name, 0, 0);
    if (created)
        Release(record);
    return created;
}

bool Start(ThreadRecord* thread)
{
    if (!thread)
        return false;
    // A task's `worker` changes under its pool's mutex: a task never reaches the assertion.
    if (thread->pool) {
        StartPooledTask(thread);
        return true;
    }
    KESTRAVE_ASSERT(thread->worker == NULL ||
                    thread != System_Thread::WorkerPhysical(thread->worker));
    // Only a suspended thread moves to running: a finished one stays finished.
    int32_t expected = STATE_SUSPENDED;
    thread->state.compare_exchange_strong(expected, STATE_RUNNING);
    return true;
}

bool MarkStarted(ThreadRecord* thread)
{
    if (!thread)
        return false;
    thread->state.store(STATE_RUNNING);
    return true;
}

void SetDefaultStackSize(int32_t bytes)
{
    g_DefaultStackSize.store(bytes);
}

void SetThreadStartHook(ThreadStartHook hook)
{
    g_StartHook.store(hook);
}

} // namespace Kestrave::Thread
