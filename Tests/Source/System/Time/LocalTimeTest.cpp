// The local offset under fixed time zones, and UTC to local and back.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "System/Time/Time.h"

namespace {

constexpr int64_t k_Hour = 3600LL * 1000000000LL;

// Sets TZ for its scope and puts the previous value back.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* previous = std::getenv("TZ"))
            m_Previous = previous;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_Previous)
            setenv("TZ", m_Previous->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> m_Previous;
};

TEST(Time, LocalOffsetFollowsFixedTimeZones)
{
    struct
    {
        const char* zone;
        int64_t offset;
    } const cases[] = {
        {"UTC0", 0},
        {"EST5", -5 * k_Hour},
        {"JST-9", 9 * k_Hour},
        {"XXX-5:30", 5 * k_Hour + k_Hour / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(Kestrave::Time::GetLocalOffset(), c.offset);
        EXPECT_EQ(Kestrave::Time::UTCToLocal(1000), 1000 + c.offset);
        EXPECT_EQ(Kestrave::Time::LocalToUTC(1000 + c.offset), 1000);
    }
}

TEST(Time, LocalConversionsSaturateAtTheEnds)
{
    ScopedTimeZone zone("JST-9");
    EXPECT_EQ(Kestrave::Time::UTCToLocal(INT64_MAX), INT64_MAX);
    EXPECT_EQ(Kestrave::Time::LocalToUTC(INT64_MIN), INT64_MIN);
    EXPECT_EQ(Kestrave::Time::LocalToUTC(INT64_MAX), INT64_MAX - 9 * k_Hour);
}

} // namespace
