// The agent-log reader: the agent's, downloader's, launcher's, switcher's and connection logs and
// other setup logs; its header gives the log's start time and the port the agent listened on.
#include <climits>
#include <cstdio>

#include "PatternMatch.h"
#include "Readers/FileReaders.h"
#include "Readers/RegularStream.h"
#include "TimeGroups.h"

namespace Vellicor {
namespace {

// Claims the log paths by pattern and takes two facts from the top of such a file: a start time
// and a port. ReadHeader scans at most 20 lines and stops as soon as it has both. Each fact comes
// from the first line that yields it, and the two may stand in either order. The result is true
// even when nothing is found; *start and m_port then keep the values they had.
constexpr int kHeaderLines = 20;
constexpr int64_t kNsPerSecond = 1000000000LL;

const boost::regex& DatePattern()
{
    // Only a date is captured, so a start taken from this pattern is midnight: "# 2024-03-05 text"
    // gives year 2024, month 3, day 5, and the time fields stay zero.
    static const boost::regex pattern = CompilePattern(R"re(# (\d+)-(\d+)-(\d+).*)re");
    return pattern;
}

const boost::regex& PortPattern()
{
    // At least one non-digit must stand between "port" and the number, so "port: 4000" and "port
    // 4000" give 4000, while "port4000" does not match.
    static const boost::regex pattern =
        CompilePattern(R"re(.*Agent started on port[^\d]+(\d+).*)re");
    return pattern;
}

} // namespace

// The Setup.*\.log part also covers each path that the narrower Setup-N-N pattern of
// FileReaderBootstrapperLogFile matches.
FileReaderAgentLogFile::FileReaderAgentLogFile(MessageReporter& reporter, const char* label)
    : FileReaderBase(
          reporter, label,
          R"re(.*(Logs\/Agent.*\.log|Logs\/Downloader\.log|Logs\/Launcher\.log|Log\/Setup.*\.log|Logs\/connection\.log|Logs\/Switcher\.log)$)re",
          1)
{}

bool FileReaderAgentLogFile::ReadHeader(Kestrave::Time::Timestamp* start, const std::string& path)
{
    using System_Readers::GroupNumber;
    // A file that cannot be opened is not an error here: nothing is set and the result is still
    // true.
    FILE* file = OpenRegularStream(path.c_str());
    if (file == nullptr)
        return true;
    bool haveStart = false;
    bool havePort = false;
    std::string line;
    boost::smatch match;
    for (int i = 0; i < kHeaderLines && !(haveStart && havePort) && ReadLine(file, &line); ++i) {
        if (!haveStart) {
            // Declared inside the loop so that each line starts from zeroed fields; a date that
            // was rejected leaves nothing behind for the next line.
            Kestrave::Time::Calendar calendar{};
            int64_t nanoseconds = 0;
            if (MatchWhole(LogHeaderPattern(), line, match, m_reporter)) {
                calendar.year = GroupNumber(match, 1);
                calendar.month = GroupNumber(match, 2);
                calendar.day = GroupNumber(match, 3);
                calendar.hour = GroupNumber(match, 4);
                calendar.minute = GroupNumber(match, 5);
                calendar.second = GroupNumber(match, 6);
                // Ten-thousandths of a second; a longer fraction carries into the seconds.
                nanoseconds = static_cast<int64_t>(GroupNumber(match, 7)) * 100000;
                haveStart = true;
            } else if (MatchWhole(DatePattern(), line, match, m_reporter)) {
                calendar.year = GroupNumber(match, 1);
                calendar.month = GroupNumber(match, 2);
                calendar.day = GroupNumber(match, 3);
                haveStart = true;
            }
            if (haveStart) {
                // A fraction group of 12345 is 1234500000 ns, so one second is carried and
                // 234500000 ns remain. The sum is made in 64 bits and then capped at INT_MAX,
                // since the seconds field takes 32 bits.
                const int64_t seconds = calendar.second + nanoseconds / kNsPerSecond;
                calendar.second = static_cast<int32_t>(seconds < INT_MAX ? seconds : INT_MAX);
                calendar.nanosecond = static_cast<int32_t>(nanoseconds % kNsPerSecond);
                // A start beyond the Timestamp range is no start: later lines may give one.
                Kestrave::Time::Timestamp time = 0;
                if (!Kestrave::Time::FromCalendar(&calendar, &time))
                    haveStart = false;
                else if (start != nullptr)
                    *start = time;
            }
        }
        // Tested on the same line as the start, not as an alternative to it, and skipped once a
        // port has been found.
        if (!havePort && MatchWhole(PortPattern(), line, match, m_reporter)) {
            m_port = GroupNumber(match, 1);
            havePort = true;
        }
    }
    std::fclose(file);
    return true;
}

} // namespace Vellicor
