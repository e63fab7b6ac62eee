// The answer limit of exception requests; see ExceptionPorts.h.
#include <atomic>

#include "Platform/Mach/ExceptionPorts.h"

namespace Platform::Mach {

namespace {

// Lock-free, so that a faulting thread reads it in its signal handler.
std::atomic<int64_t> s_AnswerLimitNs{kExceptionAnswerLimitNs};
static_assert(std::atomic<int64_t>::is_always_lock_free);

} // namespace

int64_t ExceptionAnswerLimit()
{
    return s_AnswerLimitNs.load(std::memory_order_relaxed);
}

void SetExceptionAnswerLimit(int64_t nanoseconds)
{
    s_AnswerLimitNs.store(nanoseconds, std::memory_order_relaxed);
}

} // namespace Platform::Mach
