// Tests of the log readers' headers and time stamps: the setup log's local full-date stamps, the
// agent log's start time and port, and the readers whose time-stamp parsing does nothing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <memory>
#include <string>

#include "Readers/FileReaders.h"
#include "src/ScratchFolder.h"

namespace {

using Kestrave::Time::Timestamp;
using TestReaders::Messages;
using TestReaders::ScratchFolder;

// Pins down how the individual log readers turn file headers and line stamps into Timestamps,
// which count nanoseconds. ParseLine and ParseTimestamp take the running time and the line by
// pointer, move the time and cut the stamp off the text. ReadHeader instead opens a path and fills
// in a start time. Since the setup log's stamps are local time, the tests that depend on the zone
// fix it with a TimeZone object before they parse.
constexpr Timestamp kSecond = 1000000000LL;

// The fields are taken as UTC whatever TZ says, which lets the setup log test state its expected
// values five hours ahead of the stamps.
Timestamp At(int year, int month, int day, int hour, int minute, int second, int nanosecond)
{
    Kestrave::Time::Calendar calendar{};
    calendar.year = year;
    calendar.month = month;
    calendar.day = day;
    calendar.hour = hour;
    calendar.minute = minute;
    calendar.second = second;
    calendar.nanosecond = nanosecond;
    Timestamp t = 0;
    EXPECT_TRUE(Kestrave::Time::FromCalendar(&calendar, &t));
    return t;
}

// Sets TZ for the test's lifetime.
class TimeZone
{
public:
    explicit TimeZone(const char* zone)
    {
        // The old value is copied before setenv runs, because the pointer getenv returns may no
        // longer be valid once the variable changes.
        if (const char* old = getenv("TZ"))
            m_old = std::make_unique<std::string>(old);
        setenv("TZ", zone, 1);
        // Makes the C library's local-time functions pick up the new zone; the destructor needs
        // the same call after it restores TZ.
        tzset();
    }
    ~TimeZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Null when TZ was not set at all. That differs from an empty value, so the destructor must
    // unset the variable in that case.
    std::unique_ptr<std::string> m_old;
};

TEST(SetupLogReader, FullLocalDateStamps)
{
    TimeZone zone("EST5"); // five hours behind UTC, no daylight saving
    Messages messages;
    Vellicor::FileReaderBootstrapperLogFile reader(messages.reporter, "setup.log");

    // Earlier than the stamp, so the expected result is the plain conversion without an extra day:
    // 10:20:30 at five hours behind UTC is 15:20:30 UTC.
    Timestamp timestamp = At(2021, 1, 1, 0, 0, 0, 0);
    std::string line = "2021/03/04 10:20:30.123 Installing";
    reader.ParseLine(&timestamp, &line);
    EXPECT_EQ(line, " Installing");
    EXPECT_EQ(timestamp, At(2021, 3, 4, 15, 20, 30, 123000000));

    // A stamp earlier than the running time moves on by one day.
    timestamp = At(2021, 3, 4, 16, 0, 0, 0);
    line = "2021/03/04 10:20:30.123 again";
    reader.ParseTimestamp(&timestamp, &line);
    EXPECT_EQ(timestamp, At(2021, 3, 5, 15, 20, 30, 123000000));

    // Only the full date form counts here; a year of 0 keeps the running year.
    const Timestamp start = At(2021, 6, 1, 0, 0, 0, 0);
    // The first two forms are ones the base parser accepts, so this reader must refuse them by
    // itself. The last fails for having two fraction digits instead of three.
    for (const char* unchanged : {"10:20:30.123 time only", "03/04 10:20:30.123 month and day",
                                  "#2021/03/04 10:20:30.123", "", "2021/03/04 10:20:30.12 short"}) {
        SCOPED_TRACE(unchanged);
        timestamp = start;
        line = unchanged;
        reader.ParseTimestamp(&timestamp, &line);
        EXPECT_EQ(line, unchanged);
        EXPECT_EQ(timestamp, start);
    }
    timestamp = start;
    // Year 0 becomes 2021 from the running time, 01:02:03 gains five hours, and .004 is 4000000
    // ns. The stamp is the whole line, so an empty string remains.
    line = "0/7/8 01:02:03.004";
    reader.ParseTimestamp(&timestamp, &line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(timestamp, At(2021, 7, 8, 6, 2, 3, 4000000));

    // This reader reports success for a path that does not exist and leaves the start time alone,
    // unlike the base default, which returns false.
    Timestamp untouched = 77;
    EXPECT_TRUE(reader.ReadHeader(&untouched, "/no/such/file"));
    EXPECT_EQ(untouched, 77);
}

TEST(AgentLogReader, StartTimeAndPortFromTheHeader)
{
    ScratchFolder scratch;
    struct Case
    {
        const char* name;
        std::string text;
        Timestamp start; // -1: left as it was
        int port;
    };
    std::string late;
    for (int i = 0; i < 20; ++i)
        late += "line " + std::to_string(i) + "\n";
    late += "Agent started on port 9999\n";
    // A date line alone means midnight of that day. In the last case the fraction is read as a
    // count of ten-thousandths: 123456 of them are 12.3456 s, which added to second 7 gives
    // 19.3456. The port is accepted after a space, a colon or a number sign.
    const Case cases[] = {
        {"core log header",
         "\n#-----------------------------------------------------------\n"
         "# System started at 2021-03-04 05:06:07.0890\n"
         "# system: Linux\n"
         "#-----------------------------------------------------------\n"
         "05:06:08.0000 Agent started on port 1120 (http)\n",
         At(2021, 3, 4, 5, 6, 7, 89000000), 1120},
        {"date line", "# 2020-1-2 agent\nAgent started on port: 6881\n", At(2020, 1, 2, 0, 0, 0, 0),
         6881},
        {"first header wins", "# 2019-5-6\n# System started at 2021-03-04 05:06:07.0890\n",
         At(2019, 5, 6, 0, 0, 0, 0), -1},
        {"port without start", "Agent started on port #42\n", -1, 42},
        {"port beyond line 20", late, -1, -1},
        {"long fraction carries", "# System started at 2021-03-04 05:06:07.123456\n",
         At(2021, 3, 4, 5, 6, 19, 345600000), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Messages messages;
        // A new reader for each case, because the port is kept in the reader and would otherwise
        // carry over from the previous file.
        Vellicor::FileReaderAgentLogFile reader(messages.reporter, "agent.log");
        EXPECT_EQ(reader.Port(), -1);
        // The marker value shows whether ReadHeader set a start time. It returns true either way,
        // so its result does not tell whether a header was found.
        Timestamp start = -1;
        EXPECT_TRUE(reader.ReadHeader(&start, scratch.File("Logs/Agent.log", c.text)));
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(reader.Port(), c.port);
    }

    Messages messages;
    Vellicor::FileReaderAgentLogFile reader(messages.reporter, "agent.log");
    Timestamp start = 5;
    EXPECT_TRUE(reader.ReadHeader(&start, scratch.Path("Logs/missing.log")));
    EXPECT_EQ(start, 5);
    EXPECT_EQ(reader.Port(), -1);
}

TEST(FileReaders, TimestampParsingPerReader)
{
    TimeZone zone("UTC");
    Messages messages;
    // Held by base pointer so that the calls reach each reader's own overrides.
    std::unique_ptr<Vellicor::FileReaderBase> silent[] = {
        std::make_unique<Vellicor::FileReaderLauncherDbFile>(messages.reporter, "launcher.db"),
        std::make_unique<Vellicor::FileReaderTorrentFile>(messages.reporter, "torrent"),
        std::make_unique<Vellicor::FileReaderExeFile>(messages.reporter, "Executables", nullptr),
        std::make_unique<Vellicor::FileReaderPlistFile>(messages.reporter, "App Bundles"),
        std::make_unique<Vellicor::FileReaderLogFile>(messages.reporter, "Logs"),
    };
    const Timestamp start = At(2021, 3, 4, 1, 0, 0, 0);
    for (auto& reader : silent) {
        SCOPED_TRACE(reader->Label());
        Timestamp timestamp = start;
        // A stamp the base parser would take, as the second half of this test shows, so an
        // unchanged line proves that these readers ignore it.
        std::string line = "10:20:30.1234 text";
        reader->ParseLine(&timestamp, &line);
        EXPECT_EQ(line, "10:20:30.1234 text");
        EXPECT_EQ(timestamp, start);
        EXPECT_FALSE(reader->ReadHeader(&timestamp, "/no/such/file"));
    }

    // The database and agent-log readers keep the base parser.
    const auto queue = [](const std::string&) { return true; };
    std::unique_ptr<Vellicor::FileReaderBase> parsing[] = {
        std::make_unique<Vellicor::FileReaderAgentDbFile>(messages.reporter, "agent.db", queue),
        std::make_unique<Vellicor::FileReaderAgentProductDbFile>(messages.reporter, "product.db",
                                                                 queue),
        std::make_unique<Vellicor::FileReaderAgentLogFile>(messages.reporter, "agent.log"),
    };
    for (auto& reader : parsing) {
        SCOPED_TRACE(reader->Label());
        Timestamp timestamp = start;
        std::string line = "10:20:30.1234 text";
        reader->ParseLine(&timestamp, &line);
        EXPECT_EQ(line, " text");
        // The start is 01:00, so 10:20:30 on the same day lies 9 h 20 min 30 s later, and .1234 s
        // is 123400000 ns.
        EXPECT_EQ(timestamp,
                  start + 9 * 3600 * kSecond + 20 * 60 * kSecond + 30 * kSecond + 123400000);
    }
}

} // namespace
