// The default time-stamp parser of the log readers: a date and time, a month, day and time, or a
// time alone at the start of a line.
#include <cctype>

#include "FileReaderBase.h"
#include "PatternMatch.h"
#include "TimeGroups.h"

namespace Vellicor {
namespace {

// Turns the stamp at the start of a log line into a time and leaves the rest of the line. The four
// patterns are tried in turn, and what a stamp lacks is filled in: the date from the previous
// line's time, or the year from the clock. The timestamp is thus both input and output, so lines
// must come in file order, beginning with a sensible start time.
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;

const boost::regex& FullDatePattern()
{
    static const boost::regex pattern =
        CompilePattern("(\\d+)\\/(\\d+)\\/(\\d+)\\s*(\\d+):(\\d+):(\\d+)\\.(\\d{3})(.*)");
    return pattern;
}

const boost::regex& MonthDayPattern()
{
    static const boost::regex pattern =
        CompilePattern("(\\d+)\\/(\\d+)\\s*(\\d+):(\\d+):(\\d+)\\.(\\d{3})(.*)");
    return pattern;
}

const boost::regex& Time4Pattern()
{
    // Must be tried before the three-digit form, which also matches "10:20:30.1234" but would
    // leave the "4" at the front of the text.
    static const boost::regex pattern = CompilePattern("(\\d+):(\\d+):(\\d+)\\.(\\d{4})(.*)");
    return pattern;
}

const boost::regex& Time3Pattern()
{
    static const boost::regex pattern = CompilePattern("(\\d+):(\\d+):(\\d+)\\.(\\d{3})(.*)");
    return pattern;
}

using System_Readers::GroupNumber;

} // namespace

void FileReaderBase::ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line)
{
    // Each pattern begins with a digit, so other lines are dismissed before a regex runs. The cast
    // is needed because isdigit is undefined for negative char values.
    if (timestamp == nullptr || line == nullptr || line->empty() ||
        !isdigit(static_cast<unsigned char>((*line)[0])))
        return;
    // Read once, so that the assumed year and the later test for a future date use the same
    // moment.
    const Kestrave::Time::Timestamp now = Kestrave::Time::Now();
    Kestrave::Time::Calendar today;
    Kestrave::Time::ToCalendar(now, &today);

    boost::smatch match;
    int32_t year = 0, month = 0, day = 0, hour, minute, second, tenThousandths;
    // The group that holds the text behind the stamp; its number differs with the pattern.
    int restGroup;
    bool monthAndDay = false;
    if (MatchWhole(FullDatePattern(), *line, match, m_reporter)) {
        year = GroupNumber(match, 1);
        month = GroupNumber(match, 2);
        day = GroupNumber(match, 3);
        hour = GroupNumber(match, 4);
        minute = GroupNumber(match, 5);
        second = GroupNumber(match, 6);
        // Three digits are milliseconds, scaled to ten-thousandths to share one unit with the
        // four-digit form: ".123" becomes 1230, and later 123000000 ns.
        tenThousandths = GroupNumber(match, 7) * 10;
        restGroup = 8;
    } else if (MatchWhole(MonthDayPattern(), *line, match, m_reporter)) {
        monthAndDay = true;
        year = today.year;
        month = GroupNumber(match, 1);
        day = GroupNumber(match, 2);
        hour = GroupNumber(match, 3);
        minute = GroupNumber(match, 4);
        second = GroupNumber(match, 5);
        tenThousandths = GroupNumber(match, 6) * 10;
        restGroup = 7;
    } else if (MatchWhole(Time4Pattern(), *line, match, m_reporter)) {
        hour = GroupNumber(match, 1);
        minute = GroupNumber(match, 2);
        second = GroupNumber(match, 3);
        tenThousandths = GroupNumber(match, 4);
        restGroup = 5;
    } else if (MatchWhole(Time3Pattern(), *line, match, m_reporter)) {
        hour = GroupNumber(match, 1);
        minute = GroupNumber(match, 2);
        second = GroupNumber(match, 3);
        tenThousandths = GroupNumber(match, 4) * 10;
        restGroup = 5;
    } else {
        return;
    }
    // The match refers into *line, so the text is copied out before the line is overwritten, and
    // the match must not be used afterwards.
    const std::string rest = match[restGroup].str();
    *line = rest;

    Kestrave::Time::Calendar calendar;
    Kestrave::Time::ToCalendar(*timestamp, &calendar);
    // Zero means the stamp did not give this field, so the previous time's value stays.
    if (year != 0)
        calendar.year = year;
    if (month != 0)
        calendar.month = month;
    if (day != 0)
        calendar.day = day;
    calendar.hour = hour;
    calendar.minute = minute;
    calendar.second = second;
    calendar.nanosecond = tenThousandths * 100000;
    // A date beyond the Timestamp range leaves the line with the time it had.
    Kestrave::Time::Timestamp result = 0;
    if (!Kestrave::Time::FromCalendar(&calendar, &result))
        return;
    // A date without a year that lies in the future belongs to last year.
    if (monthAndDay && result > now) {
        // On 2 January, "12/31 23:59:59.000" is first read as this year's 31 December, which is
        // still to come, so the year is lowered by one.
        calendar.year -= 1;
        if (!Kestrave::Time::FromCalendar(&calendar, &result))
            return;
    }
    // After 23:59:58 a bare 00:00:03 lands on the same date and looks earlier, so a day is added.
    // The next line takes its date from this result and so stays on the new day.
    if (result < *timestamp)
        result += kNsPerDay;
    *timestamp = result;
}

} // namespace Vellicor
