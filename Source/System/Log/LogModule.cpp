// The log module's life: the once-only start, entering and leaving the log mutex, the housekeeping
// thread, the registry entry and the permanent shutdown.
//
// Writers count themselves in before they look at the state, so that Shutdown can wait for every
// one of them to leave before it releases the state. In the child of a fork only the forking
// thread lives on: the mutex is made afresh (and taken again as often as that thread held it), the
// count of writers inside becomes that thread's own, and the parent's housekeeping thread is
// forgotten.
#include <pthread.h>
#include <unistd.h>

#include "System/Debug/Assert.h"
#include "System/Log/LogInternal.h"

namespace System_Log {
namespace {

std::atomic<LogState*> s_State{nullptr};
std::atomic<bool> s_ShutDown{false};
std::atomic<int32_t> s_Inside{0};
// How many times the calling thread is inside (entered and not yet left).
thread_local int32_t t_Inside = 0;
Kestrave::Lock::Once s_StartOnce;

void ResetInForkChild()
{
    LogState* state = s_State.load();
    if (!state)
        return;
    Kestrave::Lock::MutexCreate(&state->mutex);
    for (int32_t i = 0; i < t_Inside; ++i)
        Kestrave::Lock::MutexEnter(&state->mutex);
    s_Inside.store(t_Inside);
    state->thread = nullptr;
    state->threadStarted = false;
}

uint32_t HousekeepingMain(void*)
{
    LogState* state = s_State.load();
    uint32_t last = NowTick();
    while (state->state.load() > 0) {
        usleep(100000);
        uint32_t now = NowTick();
        if (now - last < 5001)
            continue;
        if (!Kestrave::Log::EnterClass(0))
            break;
        CloseFiles(state, false);
        Kestrave::Log::LeaveClass();
        last = now;
    }
    state->threadDone.store(true);
    return 0;
}

void StartModule(void*)
{
    LogState* state = new LogState();
    state->startTime = Kestrave::Time::Now();
    state->state.store(STATE_RUNNING);
    s_State.store(state);
    pthread_atfork(nullptr, nullptr, ResetInForkChild);
    state->threadStarted = true;
    if (!Kestrave::Thread::Create(HousekeepingMain, nullptr, &state->thread, "Kestrave Log Thread",
                                  0, 0x10000))
        state->threadStarted = false;
}

} // namespace

LogState* State()
{
    return s_State.load();
}

uint32_t NowTick()
{
    return static_cast<uint32_t>(Kestrave::Time::GetTicksMs());
}

} // namespace System_Log

namespace Kestrave::Log {

using namespace System_Log;

bool EnterClass(int32_t logClass)
{
    s_Inside.fetch_add(1);
    if (s_ShutDown.load()) {
        s_Inside.fetch_sub(1);
        return false;
    }
    Lock::CallOnce(&s_StartOnce, StartModule, nullptr);
    LogState* state = s_State.load();
    Lock::MutexEnter(&state->mutex);
    if (!EnsureClass(state, logClass)) {
        Lock::MutexLeave(&state->mutex);
        s_Inside.fetch_sub(1);
        return false;
    }
    ++t_Inside;
    return true;
}

void LeaveClass()
{
    LogState* state = s_State.load();
    if (!state)
        return;
    --t_Inside;
    Lock::MutexLeave(&state->mutex);
    s_Inside.fetch_sub(1);
}

void Shutdown()
{
    LogState* state = s_State.load();
    if (!state || s_ShutDown.exchange(true))
        return;
    state->state.store(STATE_SHUT_DOWN);
    if (state->threadStarted) {
        Thread::Join(state->thread);
        Thread::Release(state->thread);
        state->thread = nullptr;
    }
    // Wait for writers still inside (they entered before the shutdown was flagged).
    while (s_Inside.load() > 0)
        usleep(1000);
    Lock::MutexEnter(&state->mutex);
    CloseFiles(state, true);
    FreeClasses(state);
    FreePool(state);
    Lock::MutexLeave(&state->mutex);
    s_State.store(nullptr);
    delete state;
}

void RegisterUsing(std::optional<Kestrave::Using>* handle)
{
    if (!handle)
        return;
    handle->emplace("Kestrave::Log", &Shutdown);
    Kestrave::Using::AddDependency("Kestrave::Log", "Kestrave::Time");
}

} // namespace Kestrave::Log
