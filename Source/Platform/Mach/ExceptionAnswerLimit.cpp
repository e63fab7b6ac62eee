// The answer limit of exception requests and the hook of an unanswered one; see ExceptionPorts.h.
#include <atomic>

#include "Platform/Mach/ExceptionPorts.h"

namespace Platform::Mach {

namespace {

// Lock-free, so that a faulting thread reads it in its signal handler.
std::atomic<int64_t> s_AnswerLimitNs{kExceptionAnswerLimitNs};
static_assert(std::atomic<int64_t>::is_always_lock_free);
std::atomic<void (*)()> s_UnansweredHook{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

} // namespace

int64_t ExceptionAnswerLimit()
{
    return s_AnswerLimitNs.load(std::memory_order_relaxed);
}

void SetExceptionAnswerLimit(int64_t nanoseconds)
{
    s_AnswerLimitNs.store(nanoseconds, std::memory_order_relaxed);
}

void SetUnansweredExceptionHook(void (*hook)())
{
    s_UnansweredHook.store(hook, std::memory_order_release);
}

void RunUnansweredExceptionHook()
{
    if (void (*hook)() = s_UnansweredHook.load(std::memory_order_acquire)) {
        hook();
    }
}

} // namespace Platform::Mach
