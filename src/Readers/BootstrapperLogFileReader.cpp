// The setup-log reader: "Log/Setup-N-N.log" files, whose lines start with a full local date and
// time.
#include "PatternMatch.h"
#include "Readers/FileReaders.h"
#include "TimeGroups.h"

namespace Vellicor {
namespace {

// Gives each line of a setup log its UTC time and strips the stamp from the text. ParseTimestamp
// takes the previous time through the same pointer that receives the new one, so lines must be
// passed in file order. The header step reads nothing and leaves the start alone.
constexpr int64_t kNsPerDay = 86400LL * 1000000000LL;

const boost::regex& FullDatePattern()
{
    static const boost::regex pattern =
        CompilePattern(R"re((\d+)\/(\d+)\/(\d+)\s*(\d+):(\d+):(\d+)\.(\d{3})(.*))re");
    return pattern;
}

} // namespace

FileReaderBootstrapperLogFile::FileReaderBootstrapperLogFile(MessageReporter& reporter,
                                                             const char* label)
    : FileReaderBase(reporter, label, R"re(.*Log\/Setup-\d+-\d+\.log$)re", 1)
{}

bool FileReaderBootstrapperLogFile::ReadHeader(Kestrave::Time::Timestamp*, const std::string&)
{
    // True although nothing was read, where the base class would answer false.
    return true;
}

void FileReaderBootstrapperLogFile::ParseTimestamp(Kestrave::Time::Timestamp* timestamp,
                                                   std::string* line)
{
    if (timestamp == nullptr || line == nullptr)
        return;
    boost::smatch match;
    // A line without a full stamp at its start, such as a continuation line, keeps its text and
    // the incoming time.
    if (!MatchWhole(FullDatePattern(), *line, match, m_reporter))
        return;
    using System_Readers::GroupNumber;
    const int32_t year = GroupNumber(match, 1);
    const int32_t month = GroupNumber(match, 2);
    const int32_t day = GroupNumber(match, 3);
    Kestrave::Time::Calendar calendar;
    // The incoming time fills the calendar first, so a year, month or day written as 0 falls back
    // to the value from that time.
    Kestrave::Time::ToCalendar(*timestamp, &calendar);
    if (year != 0)
        calendar.year = year;
    if (month != 0)
        calendar.month = month;
    if (day != 0)
        calendar.day = day;
    calendar.hour = GroupNumber(match, 4);
    calendar.minute = GroupNumber(match, 5);
    calendar.second = GroupNumber(match, 6);
    // The pattern allows exactly three digits, so the largest value is 999 * 1000000 = 999000000,
    // which fits in 32 bits.
    calendar.nanosecond = GroupNumber(match, 7) * 1000000;
    *line = match[8].str();

    // A date beyond the Timestamp range leaves the line with the time it had.
    Kestrave::Time::Timestamp local = 0;
    if (!Kestrave::Time::FromCalendar(&calendar, &local))
        return;
    // Converted before the comparison, so that the day carry below compares two UTC times rather
    // than a local one with a UTC one.
    Kestrave::Time::Timestamp result = Kestrave::Time::LocalToUTC(local);
    if (result < *timestamp)
        result += kNsPerDay;
    *timestamp = result;
}

} // namespace Vellicor
