// Test helper: polls a condition until it holds or a time limit passes.
#pragma once

#include <chrono>
#include <functional>

namespace TestSupport {

// True as soon as the condition holds; false when it still does not after the limit. The
// condition is asked once more at the limit, so a slow last poll does not lose a late success.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit,
             std::chrono::milliseconds poll = std::chrono::milliseconds(5));

} // namespace TestSupport
