// Run-once gate: the first caller runs the function, later callers poll every millisecond until it
// has finished.
//
// Each thread keeps a chain of the records whose function it is running, so that a function that
// calls CallOnce on its own record is reported instead of waiting for itself for ever.
#include "Kestrave/Lock.h"

#include <unistd.h>

#include "System/Debug/Assert.h"

namespace Kestrave::Lock {
namespace {

struct RunningOnce;
thread_local RunningOnce* t_Running = nullptr;

// Links the record into the thread's chain for the time its function runs.
struct RunningOnce
{
    const Once* once;
    RunningOnce* outer;

    explicit RunningOnce(const Once* running) : once(running), outer(t_Running)
    {
        t_Running = this;
    }
    ~RunningOnce() { t_Running = outer; }
    RunningOnce(const RunningOnce&) = delete;
    RunningOnce& operator=(const RunningOnce&) = delete;
};

bool RunningOnThisThread(const Once* once)
{
    for (const RunningOnce* entry = t_Running; entry; entry = entry->outer)
        if (entry->once == once)
            return true;
    return false;
}

} // namespace

void CallOnce(Once* once, void (*function)(void*), void* argument)
{
    if (once->done.load(std::memory_order_acquire))
        return;
    if (once->entered.fetch_add(1, std::memory_order_acq_rel) + 1 == 1) {
        {
            RunningOnce entry(once);
            function(argument);
        }
        once->done.store(1, std::memory_order_release);
        return;
    }
    bool reentered = RunningOnThisThread(once);
    KESTRAVE_ASSERT_MSG(!reentered, "CallOnce called again from its own function");
    if (reentered)
        return;
    while (!once->done.load(std::memory_order_acquire))
        usleep(1000);
}

} // namespace Kestrave::Lock
