// The collector's name and version number as the run shows them.
#pragma once

namespace Vellicor {

inline constexpr const char kToolName[] = "Vellicor";
inline constexpr const char kToolVersion[] = "1.1.0.85";

} // namespace Vellicor
