// The path patterns a collection run classifies with: the six exclusions of the bundle and the
// nine claim patterns of the reader list, in list order.
#pragma once

#include <string>
#include <vector>

namespace CollectorBench {

const std::vector<std::string>& ExclusionPatterns();
const std::vector<std::string>& ClaimPatterns();
// The same pattern as a POSIX extended expression (for grep -E): "\d" as "[0-9]", "\s" as
// "[[:space:]]", "\/" as "/".
std::string ToExtended(const std::string& pattern);

} // namespace CollectorBench
