// The HTTP client's result codes, carried by every request callback's completion.
#pragma once

#include <cstdint>

namespace Kestrave::URL {

constexpr int32_t RESULT_SUCCESS = 0;
constexpr int32_t RESULT_FAILURE = 1;
constexpr int32_t RESULT_TIMED_OUT = 2;
constexpr int32_t RESULT_NOT_FOUND = 3;
constexpr int32_t RESULT_NOT_MODIFIED = 4;
constexpr int32_t RESULT_REFUSED = 5; // the download target did not accept a data block
constexpr int32_t RESULT_FORBIDDEN = 6;
constexpr int32_t RESULT_HOST_NOT_FOUND = 7;
constexpr int32_t RESULT_NO_CONNECTION = 8;
constexpr int32_t RESULT_STOPPED = 9;
constexpr int32_t RESULT_BAD_REQUEST = 10;

// The codes that count as a server's error in its statistics: bits 1, 2, 3, 6, 7 and 8 (462).
constexpr uint32_t k_StatisticsErrorMask = 462;

inline bool IsStatisticsError(int32_t code)
{
    return code >= 0 && code <= 8 && ((k_StatisticsErrorMask >> code) & 1u) != 0;
}

} // namespace Kestrave::URL
