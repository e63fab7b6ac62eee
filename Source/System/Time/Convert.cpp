// Conversions between Timestamps and the Unix and FILETIME time scales.
//
// The epoch offsets are applied in the source unit before the scale is multiplied out, and inputs
// whose result lies outside the Timestamp range saturate, so no conversion overflows.
#include "System/Time/Time.h"

#include <climits>

#include "System/Time/CivilTime.h"

namespace Kestrave::Time {
namespace {

// 100 ns units from 1601-01-01 to 2000-01-01.
constexpr int64_t k_FileTimeOffset = 125911584000000000LL;
// The Unix seconds and FILETIME values whose Timestamps are the last ones in range.
constexpr int64_t k_UnixSecondsMin = -8276687236LL;
constexpr int64_t k_UnixSecondsMax = 10170056836LL;
constexpr uint64_t k_FileTimeMin = 33677863631452242ULL;
constexpr uint64_t k_FileTimeMax = 218145304368547758ULL;

} // namespace

int64_t ToUnixSeconds(Timestamp t)
{
    return System_Time::FloorDiv(t, System_Time::k_NsPerSecond) +
           System_Time::k_UnixEpochOffsetSeconds;
}

Timestamp FromUnixSeconds(int64_t seconds)
{
    if (seconds < k_UnixSecondsMin)
        return INT64_MIN;
    if (seconds > k_UnixSecondsMax)
        return INT64_MAX;
    return (seconds - System_Time::k_UnixEpochOffsetSeconds) * System_Time::k_NsPerSecond;
}

uint64_t ToFileTime(Timestamp t)
{
    return static_cast<uint64_t>(System_Time::FloorDiv(t, 100) + k_FileTimeOffset);
}

Timestamp FromFileTime(uint64_t fileTime)
{
    if (fileTime < k_FileTimeMin)
        return INT64_MIN;
    if (fileTime > k_FileTimeMax)
        return INT64_MAX;
    return (static_cast<int64_t>(fileTime) - k_FileTimeOffset) * 100;
}

} // namespace Kestrave::Time
