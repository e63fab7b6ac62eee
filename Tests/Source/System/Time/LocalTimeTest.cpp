// The local offset under fixed time zones, UTC to local and back, and calendars and local times
// against Python's datetime under real time zones: the UTC calendar is plain day arithmetic in
// every zone, the leap-second ("right/") ones included, and the local time of an instant is the C
// library's local time of that instant (time.localtime's answer: the zone's offset at that instant,
// and in a "right/" zone its leap seconds).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Support/ChildProcess.h"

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

constexpr int64_t k_NsPerSecond = 1000000000;
constexpr int64_t k_UnixEpochOffset = 946684800;

// Python's answer for each Unix second: the UTC calendar by timedelta arithmetic and the local
// one by time.localtime (what zipfile and ls show for a file of that time; under a "right/" zone
// it counts the zone's leap seconds, which zoneinfo leaves out; a leap second 23:59:60 is carried
// into the next minute), "Y M D h m s weekday dayOfYear Y M D h m s" a line.
std::vector<std::string> PythonAnswers(const char* zone, const std::vector<int64_t>& seconds)
{
    const std::string script =
        "import os, sys, datetime, time\n"
        "os.environ['TZ'] = sys.argv[1]\n"
        "time.tzset()\n"
        "for a in sys.argv[2:]:\n"
        "    s = int(a)\n"
        "    u = datetime.datetime(1970, 1, 1) + datetime.timedelta(seconds=s)\n"
        "    t = time.localtime(s)\n"
        "    l = datetime.datetime(*t[:5]) + datetime.timedelta(seconds=t.tm_sec)\n"
        "    print(u.year, u.month, u.day, u.hour, u.minute, u.second,"
        " u.isoweekday() % 7, u.timetuple().tm_yday - 1,"
        " l.year, l.month, l.day, l.hour, l.minute, l.second)";
    std::vector<std::string> arguments = {"-c", script, zone};
    for (int64_t s : seconds)
        arguments.push_back(std::to_string(s));
    std::istringstream out(TestSupport::RunChild("/usr/bin/python3", arguments).out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    return lines;
}

std::string CalendarText(const Kestrave::Time::Calendar& c, bool withDays)
{
    std::ostringstream out;
    out << c.year << ' ' << c.month << ' ' << c.day << ' ' << c.hour << ' ' << c.minute << ' '
        << c.second;
    if (withDays)
        out << ' ' << c.weekday << ' ' << c.dayOfYear;
    return out.str();
}

TEST(TimeZones, CalendarsAreArithmeticAndLocalTimesTakeEachInstantsOffset)
{
    if (!TestSupport::RunChild("/usr/bin/python3",
                               {"-c", "import zoneinfo; zoneinfo.ZoneInfo('right/UTC')"})
             .ExitedWith(0))
        GTEST_SKIP() << "python3 with zoneinfo and tzdata's right/ zones are needed";
    // Around leap seconds (1972, 1986, 1994, 2016), the epochs, summer-time changes, 2038 and
    // the ends of the Timestamp range.
    const std::vector<int64_t> seconds = {
        -8276600000, -2208988800, -1,         0,           78796799,   78796800,
        504921600,   757382400,   946684799,  946684800,   1483228799, 1483228800,
        1774747799,  1774747800,  1784124000, 1792890000,  1773037800, 1775318400,
        2147483648,  4102444800,  4107542400, 10170000000,
    };
    for (const char* zone : {"right/UTC", "right/Europe/Berlin", "Europe/Berlin",
                             "America/New_York", "Australia/Sydney", "UTC"}) {
        SCOPED_TRACE(zone);
        ScopedTimeZone scoped(zone);
        const std::vector<std::string> answers = PythonAnswers(zone, seconds);
        ASSERT_EQ(seconds.size(), answers.size());
        for (size_t i = 0; i < seconds.size(); ++i) {
            SCOPED_TRACE(seconds[i]);
            // A nanosecond part below the second must not move the calendar's second.
            const Kestrave::Time::Timestamp t =
                (seconds[i] - k_UnixEpochOffset) * k_NsPerSecond + (i % 2 ? 999999999 : 0);
            Kestrave::Time::Calendar utc{};
            Kestrave::Time::ToCalendar(t, &utc);
            Kestrave::Time::Calendar local{};
            Kestrave::Time::ToCalendar(Kestrave::Time::LocalTimeOf(t), &local);
            EXPECT_EQ(answers[i], CalendarText(utc, true) + " " + CalendarText(local, false));
            Kestrave::Time::Timestamp back = 0;
            ASSERT_TRUE(Kestrave::Time::FromCalendar(&utc, &back));
            EXPECT_EQ(t, back);
        }
    }
}

} // namespace
