// Generated, realistic collected-file paths for the classification benchmark.
#pragma once

#include <string>
#include <vector>

namespace CollectorBench {

// The same count always gives the same paths.
std::vector<std::string> GeneratePaths(size_t count);

} // namespace CollectorBench
