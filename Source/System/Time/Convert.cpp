// Conversions between Timestamps and the Unix and FILETIME time scales.
//
// The epoch offsets are applied in the source unit before the scale is multiplied out, and inputs
// whose result lies outside the Timestamp range fail, so no conversion overflows or gives a time
// that is not the one asked for.
#include "System/Time/Time.h"

#include <cinttypes>
#include <cstdio>

#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"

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

// The core's code for an invalid request, in the category of the file system (the one the core's
// modules report in).
constexpr int32_t k_Invalid = 8;
constexpr int32_t k_Category = 1;

} // namespace
} // namespace Kestrave::Time

namespace System_Time {

bool FailOutOfRange(const char* what, const char* value)
{
    char text[256];
    if (value)
        std::snprintf(text, sizeof text,
                      "%s: %s lies outside the Timestamp range (1707-09-22 to 2292-04-10)",
                      what ? what : "", value);
    else
        std::snprintf(text, sizeof text, "%s: no time given", what ? what : "");
    Kestrave::Debug::SetLastError(Kestrave::Time::k_Invalid);
    Kestrave::Debug::PushError(Kestrave::Time::k_Invalid, text, Kestrave::Time::k_Category);
    return false;
}

} // namespace System_Time

namespace Kestrave::Time {

int64_t ToUnixSeconds(Timestamp t)
{
    return System_Time::FloorDiv(t, System_Time::k_NsPerSecond) +
           System_Time::k_UnixEpochOffsetSeconds;
}

bool FromUnixSeconds(int64_t seconds, Timestamp* out)
{
    if (seconds < k_UnixSecondsMin || seconds > k_UnixSecondsMax) {
        char value[48];
        std::snprintf(value, sizeof value, "Unix second %" PRId64, seconds);
        return System_Time::FailOutOfRange("FromUnixSeconds", value);
    }
    if (out)
        *out = (seconds - System_Time::k_UnixEpochOffsetSeconds) * System_Time::k_NsPerSecond;
    return true;
}

uint64_t ToFileTime(Timestamp t)
{
    return static_cast<uint64_t>(System_Time::FloorDiv(t, 100) + k_FileTimeOffset);
}

bool FromFileTime(uint64_t fileTime, Timestamp* out)
{
    if (fileTime < k_FileTimeMin || fileTime > k_FileTimeMax) {
        char value[48];
        std::snprintf(value, sizeof value, "file time %" PRIu64, fileTime);
        return System_Time::FailOutOfRange("FromFileTime", value);
    }
    if (out)
        *out = (static_cast<int64_t>(fileTime) - k_FileTimeOffset) * 100;
    return true;
}

} // namespace Kestrave::Time
