// Concurrent-user counters of the report writers: a count changed under a spin flag, and a flag
// that stays set while the count is above 0. A writer that is not the first concurrent user of its
// counter leaves its part out, so that two reports never interleave inside one block.
#pragma once

#include <atomic>
#include <cstdint>

namespace System_Debug {

class ReportCounter
{
public:
    constexpr ReportCounter() = default;

    // Counts one more user; answers the new count (1 for the first concurrent user).
    int32_t Enter();
    void Leave();
    bool IsActive() const { return m_Active.load(std::memory_order_acquire); }

private:
    void Lock();
    void Unlock() { m_Spin.store(0, std::memory_order_release); }

    std::atomic<int32_t> m_Spin{0};
    int32_t m_Count = 0;
    std::atomic<bool> m_Active{false};
};

// Enters the counter for a scope.
class CounterScope
{
public:
    explicit CounterScope(ReportCounter& counter) : m_Counter(counter), m_Count(counter.Enter()) {}
    ~CounterScope() { m_Counter.Leave(); }
    CounterScope(const CounterScope&) = delete;
    CounterScope& operator=(const CounterScope&) = delete;

    bool IsFirst() const { return m_Count == 1; }

private:
    ReportCounter& m_Counter;
    int32_t m_Count;
};

} // namespace System_Debug
