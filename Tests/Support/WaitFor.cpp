// Test helper: polling wait; see WaitFor.h.
#include "Support/WaitFor.h"

#include <thread>

namespace TestSupport {

// Asks before it looks at the time, so even a zero limit gets an answer; the steady clock keeps
// changes of the system time out of the limit.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit,
             std::chrono::milliseconds poll)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

} // namespace TestSupport
