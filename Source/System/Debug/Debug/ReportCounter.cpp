// Concurrent-user counters of the report writers.
#include "System/Debug/Debug/ReportCounter.h"

#include <sched.h>

namespace System_Debug {

// Enter and Leave change the plain count only while they hold the spin flag, and publish whether
// it is above 0 before they release it.
void ReportCounter::Lock()
{
    int32_t expected = 0;
    while (!m_Spin.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        // A failed exchange writes the value it found into expected; left at 1, the next try would
        // succeed on a held flag.
        expected = 0;
        sched_yield();
    }
}

int32_t ReportCounter::Enter()
{
    Lock();
    int32_t count = ++m_Count;
    m_Active.store(count > 0, std::memory_order_release);
    Unlock();
    return count;
}

void ReportCounter::Leave()
{
    Lock();
    int32_t count = --m_Count;
    m_Active.store(count > 0, std::memory_order_release);
    Unlock();
}

} // namespace System_Debug
