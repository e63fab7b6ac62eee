// Fuzz harness of the HTTP date reader: the input is a date text (up to its first NUL). A date
// that reads and lies within the calendar's range of Unix seconds is written back in the RFC 1123
// form, and that text reads again into the same time.
#include <climits>
#include <cstring>

#include "FuzzSupport.h"
#include "System/Time/Time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    namespace Time = Kestrave::Time;
    const std::string text = FuzzSupport::Text(data, size);
    const Time::Timestamp time = Time::ParseHttpDate(text.c_str());
    const int64_t seconds = Time::ToUnixSeconds(time);
    // 0 is the answer for an unreadable text; the calendar form clamps at the ends of the range.
    if (time == 0 || seconds <= INT_MIN || seconds >= INT_MAX)
        return 0;
    char written[64];
    const int length = Time::FormatHttpDate(time, written, sizeof written);
    FUZZ_CHECK(length > 0 && static_cast<size_t>(length) == strlen(written));
    FUZZ_CHECK(Time::ParseHttpDate(written) == time);
    return 0;
}
