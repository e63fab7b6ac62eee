// File reader base: claiming, the report table and its escaping, copying a file as HTML, the file
// order, the MD5 of a file and the time-stamp parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "CollectorMessages.h"
#include "Readers/FileReaderBase.h"
#include "Support/TempFolder.h"
#include "System/Time/Time.h"

namespace {

using Kestrave::Time::Timestamp;
using TestCollector::Messages;
using TestSupport::TempFolder;

// Drives the reader base through a bare subclass that adds only a label and a file pattern. Paths
// go in through Match, which both tests a path and adds it to the list Files returns. The
// HTML-writing calls send their text to the reporter inside Messages, where ReportText reads it
// back. That text piles up, so a test that writes twice with one Messages clears entries in
// between. The MD5 and path-order tests check results against an independent source: the md5sum
// tool and std::sort.
class PlainReader : public Vellicor::FileReaderBase
{
public:
    PlainReader(Vellicor::MessageReporter& reporter, const char* pattern = ".*\\.log$")
        : FileReaderBase(reporter, "Logs", pattern, 1)
    {}
};

// A calendar that FromCalendar rejects fails the running test through EXPECT_TRUE, but the
// function still returns, so the caller goes on with whatever t holds.
Timestamp At(int year, int month, int day, int hour, int minute, int second, int nanosecond = 0)
{
    // The braces zero the structure, so no field left unset below can pass garbage to
    // FromCalendar.
    Kestrave::Time::Calendar c{};
    c.year = year;
    c.month = month;
    c.day = day;
    c.hour = hour;
    c.minute = minute;
    c.second = second;
    c.nanosecond = nanosecond;
    Timestamp t = 0;
    EXPECT_TRUE(Kestrave::Time::FromCalendar(&c, &t));
    return t;
}

TEST(FileReaderBase, MatchRecordsClaimedPathsAndDefaultsHold)
{
    Messages messages;
    PlainReader reader(messages.reporter);
    boost::smatch results;
    // The pattern is written in lower case, so this match shows that flag 1 ignores case. The next
    // path fails because the pattern ends at .log, and a failed match must add nothing to Files.
    EXPECT_TRUE(reader.Match("/a/B.LOG", results));
    EXPECT_FALSE(reader.Match("/a/b.log.old", results));
    EXPECT_EQ(reader.Files(), std::vector<std::string>{"/a/B.LOG"});
    EXPECT_TRUE(reader.ProcessFile("/a/B.LOG"));
    // An arbitrary marker: the default ReadHeader returns false and must leave the caller's start
    // time as it was.
    Timestamp start = 5;
    EXPECT_FALSE(reader.ReadHeader(&start, "/a/B.LOG"));
    EXPECT_EQ(start, 5);
    EXPECT_TRUE(reader.IncludeInArchive());
    EXPECT_TRUE(reader.Roots().empty());

    // Case-sensitive when the flag is not 1.
    class Exact : public Vellicor::FileReaderBase
    {
    public:
        explicit Exact(Vellicor::MessageReporter& r) : FileReaderBase(r, "x", ".*\\.log", 0) {}
    } exact(messages.reporter);
    EXPECT_FALSE(exact.Match("/a/B.LOG", results));
}

TEST(FileReaderBase, WriteHtmlNumbersFilesAcrossTables)
{
    Messages messages;
    PlainReader empty(messages.reporter);
    // Starting at 7 shows that numbering continues from the caller's counter. A reader without
    // files still writes its heading row but uses up no number.
    unsigned counter = 7;
    EXPECT_TRUE(empty.WriteHtml(&counter));
    EXPECT_EQ(counter, 7u);
    EXPECT_EQ(messages.ReportText(), "<table>\n<tr><td>Logs</td></tr>\n</table>\n");

    messages.entries.clear();
    PlainReader reader(messages.reporter);
    boost::smatch results;
    reader.Match("/b/one.log", results);
    reader.Match("/b/two.log", results);
    EXPECT_TRUE(reader.WriteHtml(&counter));
    // The counter comes back as the next free number: two files took 7 and 8, which leaves 9 for
    // the table of the next reader.
    EXPECT_EQ(counter, 9u);
    EXPECT_EQ(messages.ReportText(), "<table>\n<tr><td>Logs</td></tr>\n"
                                     "<tr><td>file#7 /b/one.log</td></tr>\n"
                                     "<tr><td>file#8 /b/two.log</td></tr>\n</table>\n");
}

TEST(FileReaderBase, WriteRowEscapesCellTextWithoutCutting)
{
    struct Case
    {
        std::string text;
        std::string cell;
    };
    // Valid sequences of two, three and four bytes pass unchanged. Malformed input gives one
    // U+FFFD (ef bf bd) per bad byte, so the two-byte overlong form yields two and the three-byte
    // surrogate yields three. The last case is well-formed UTF-8 for a character XML forbids, so
    // its three bytes together yield just one.
    const Case cases[] = {
        {"/a/<b>&\"c'.log", "<td>file#1 /a/&lt;b&gt;&amp;&quot;c&apos;.log</td>"},
        {"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80",
         "<td>file#1 /caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80</td>"},
        // Invalid UTF-8: a stray continuation byte, a cut sequence, an overlong form, a surrogate.
        {"/x\x80y", "<td>file#1 /x\xef\xbf\xbdy</td>"},
        {"/x\xc3", "<td>file#1 /x\xef\xbf\xbd</td>"},
        {"/\xc0\xaf", "<td>file#1 /\xef\xbf\xbd\xef\xbf\xbd</td>"},
        {"/\xed\xa0\x80", "<td>file#1 /\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd</td>"},
        // Characters that XML 1.0 does not allow; tab stays.
        {"/a\x01\x1f\tb", "<td>file#1 /a\xef\xbf\xbd\xef\xbf\xbd\tb</td>"},
        {"/\xef\xbf\xbe", "<td>file#1 /\xef\xbf\xbd</td>"},
    };
    for (const Case& c : cases) {
        Messages messages;
        PlainReader reader(messages.reporter);
        reader.WriteRow(1, c.text, false);
        EXPECT_EQ(messages.ReportText(), "<tr>" + c.cell + "</tr>\n") << c.text;
    }

    Messages messages;
    PlainReader reader(messages.reporter);
    // The characters that need escaping stand at the very end, after 3001 bytes, so a row cut
    // short or escaped only in part would fail.
    const std::string longPath = "/" + std::string(3000, 'p') + "<&";
    reader.WriteRow(2, longPath, false);
    EXPECT_EQ(messages.ReportText(),
              "<tr><td>file#2 /" + std::string(3000, 'p') + "&lt;&amp;</td></tr>\n");
}

TEST(FileReaderBase, HtmlEscapeAndCopyFileAsHtml)
{
    // HtmlEscape works in place and replaces only the five markup characters. The stray byte ff
    // stays, whereas WriteRow turns invalid bytes into U+FFFD.
    std::string text = "a\"b&c'd<e>f\xff";
    Vellicor::FileReaderBase::HtmlEscape(text);
    EXPECT_EQ(text, "a&quot;b&amp;c&apos;d&lt;e&gt;f\xff");

    TempFolder tree;
    // Three lines, the middle one empty and the last without a newline. With the flag true each of
    // them ends in a break, which makes three breaks; with false the line ends vanish and the
    // texts run together.
    const std::string path = tree.File("copy.log", "one <1>\n\ntwo & three");
    Messages messages;
    PlainReader reader(messages.reporter);
    EXPECT_TRUE(reader.CopyFileAsHtml(path.c_str(), true));
    EXPECT_EQ(messages.ReportText(), "one &lt;1&gt;<br/><br/>two &amp; three<br/>");
    messages.entries.clear();
    EXPECT_TRUE(reader.CopyFileAsHtml(path.c_str(), false));
    EXPECT_EQ(messages.ReportText(), "one &lt;1&gt;two &amp; three");

    messages.entries.clear();
    // A file that cannot be found counts as success and reports nothing at all, not even an empty
    // entry.
    EXPECT_TRUE(reader.CopyFileAsHtml((tree.Root() + "/missing.log").c_str(), true));
    EXPECT_TRUE(messages.entries.empty());
}

TEST(FileReaderBase, FilePathLessIgnoresCaseAndSeparatorKind)
{
    EXPECT_TRUE(Vellicor::FilePathLess("/a/B", "/a/c"));
    EXPECT_FALSE(Vellicor::FilePathLess("/a/c", "/a/B"));
    EXPECT_FALSE(Vellicor::FilePathLess("/A/b", "/a/B"));
    // Checked in both directions: neither path is less than the other, so the two spellings tie. A
    // comparison that broke this would not be a valid ordering for std::sort.
    EXPECT_FALSE(Vellicor::FilePathLess("\\a\\b", "/a/b"));
    EXPECT_FALSE(Vellicor::FilePathLess("/a/b", "\\a\\b"));
    // '\\' sorts as '/', which comes before letters.
    EXPECT_TRUE(Vellicor::FilePathLess("a\\z", "aa"));

    Messages messages;
    PlainReader reader(messages.reporter, ".*");
    boost::smatch results;
    for (const char* p : {"/Logs/b.log", "/logs/A.log", "\\logs\\c.log", "/LOGS/a0.log"})
        reader.Match(p, results);
    reader.SortFiles();
    // The folder parts tie, so the names decide: "A.log" precedes "a0.log" because '.' sorts
    // before '0'. Files keeps the original spelling, since folding serves only the comparison.
    EXPECT_EQ(reader.Files(), (std::vector<std::string>{"/logs/A.log", "/LOGS/a0.log",
                                                        "/Logs/b.log", "\\logs\\c.log"}));
}

// SortFiles compares each path's form once; the list must come out exactly as sorting the paths
// with FilePathLess puts it, ties between paths that differ only in case or separator kind and
// paths cut at 1023 bytes included.
TEST(FileReaderBase, SortFilesOrdersAsFilePathLessDoes)
{
    // At 1030 bytes the stem alone passes the 1023-byte cut, so whatever follows it cannot affect
    // the order and such paths tie.
    const std::string longStem(1030, 'q');
    std::vector<std::string> paths;
    // A fixed seed and unsigned arithmetic, which wraps by definition, give the same list on each
    // run.
    uint32_t x = 7;
    for (int i = 0; i < 400; ++i) {
        x = x * 1103515245u + 12345u;
        // Two prefixes, eight letters, four stems (none or one of three) and two endings allow at
        // most 128 different paths, so 400 draws must contain repeats. Match has to accept those
        // too.
        std::string path = (x >> 8) % 2 ? "/Logs/" : "\\logs\\";
        path += static_cast<char>((x >> 12) % 3 ? 'a' + (x >> 16) % 4 : 'A' + (x >> 16) % 4);
        path += (x >> 20) % 5 == 0 ? longStem + std::to_string((x >> 24) % 3) : "";
        path += (x >> 22) % 2 ? "/x.log" : "\\X.LOG";
        paths.push_back(path);
    }
    Messages messages;
    PlainReader reader(messages.reporter, ".*");
    boost::smatch results;
    for (const std::string& path : paths)
        ASSERT_TRUE(reader.Match(path, results));
    std::vector<std::string> expected = paths;
    // std::sort leaves the order of tied paths unspecified, so the exact comparison below depends
    // on the algorithm as well as on the ordering. Giving SortFiles a stable sort, or sorting from
    // another starting order, could fail here.
    std::sort(expected.begin(), expected.end(), Vellicor::FilePathLess);
    reader.SortFiles();
    EXPECT_EQ(reader.Files(), expected);
}

// Gets a reference digest from the md5sum tool, whose output line starts with 32 hex digits. They
// are raised to upper case because GetFileMD5 is expected to write capitals.
std::string Md5sum(const std::string& path)
{
    FILE* pipe = popen(("md5sum '" + path + "'").c_str(), "r");
    char digest[33] = {};
    if (pipe == nullptr)
        return "";
    // A short read means the tool gave no digest. The empty string then fails the caller's
    // comparison instead of passing on a fragment.
    if (fread(digest, 1, 32, pipe) != 32)
        digest[0] = '\0';
    pclose(pipe);
    std::string text(digest);
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

TEST(FileReaderBase, GetFileMD5MatchesMd5sum)
{
    TempFolder tree;
    // An empty file, exactly 1 MiB, one byte more, and a size that is not a multiple of 1 MiB, so
    // that both full and partial blocks are read.
    for (size_t size : {size_t(0), size_t(1048576), size_t(1048577), size_t(3000001)}) {
        std::string content(size, '\0');
        // The bytes repeat every 1792 positions, which does not divide 1 MiB. Neighbouring 1 MiB
        // blocks therefore differ, and a block skipped, repeated or swapped would change the
        // digest.
        for (size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
        const std::string path = tree.File("md5-" + std::to_string(size), content);
        char digest[33];
        ASSERT_TRUE(Vellicor::GetFileMD5(path.c_str(), digest, sizeof(digest))) << size;
        EXPECT_EQ(std::string(digest), Md5sum(path)) << size;
        EXPECT_EQ(std::string(digest).size(), 32u);
    }

    // The filler text makes the check of digest[0] meaningful: a failed call must empty the buffer
    // rather than leave old text in it.
    char digest[33] = "untouched";
    EXPECT_FALSE(Vellicor::GetFileMD5((tree.Root() + "/missing").c_str(), digest, sizeof(digest)));
    EXPECT_EQ(digest[0], '\0');
    EXPECT_FALSE(Vellicor::GetFileMD5(nullptr, digest, sizeof(digest)));
    EXPECT_FALSE(Vellicor::GetFileMD5("x", nullptr, 33));
}

TEST(FileReaderBase, LogHeaderPatternReadsTheCoreLogHeader)
{
    boost::smatch m;
    // Kept in a named string because the match results hold iterators into it and are read below.
    const std::string line = "# System started at 2024-03-05 06:07:08.0912";
    ASSERT_TRUE(boost::regex_match(line, m, Vellicor::LogHeaderPattern()));
    EXPECT_EQ(m[1].str(), "2024");
    EXPECT_EQ(m[2].str(), "03");
    EXPECT_EQ(m[6].str(), "08");
    // The fraction stays text with its leading zero, which carries value: .0912 is 91.2
    // milliseconds, not 912.
    EXPECT_EQ(m[7].str(), "0912");
    EXPECT_TRUE(boost::regex_match(std::string("# SYSTEM STARTED AT 1-2-3 4:5:6.7 extra"), m,
                                   Vellicor::LogHeaderPattern()));
    EXPECT_FALSE(
        boost::regex_match(std::string("# system: Linux"), m, Vellicor::LogHeaderPattern()));
}

TEST(FileReaderBase, ParseTimestampForms)
{
    Messages messages;
    PlainReader reader(messages.reporter);
    // Stamps without a date take theirs from the incoming time, so this value supplies 15 June
    // 2021 in the cases below.
    const Timestamp morning = At(2021, 6, 15, 8, 0, 0);
    struct Case
    {
        const char* line;
        Timestamp incoming;
        Timestamp expected;
        const char* rest;
    };
    // Fraction digits count by position: .789 and .7890 are both 789000000 ns, and .0001 is 100000
    // ns. Only a strictly earlier result moves on a day, so 08:00 against 08:00 stays put. Stamps
    // out of range leave the time alone but are still cut from the line.
    const Case cases[] = {
        {"2020/02/03 04:05:06.789 full date", 0, At(2020, 2, 3, 4, 5, 6, 789000000), " full date"},
        // A date earlier than the incoming time: one day is added.
        {"2020/02/03 04:05:06.789x", At(2020, 2, 3, 5, 0, 0), At(2020, 2, 4, 4, 5, 6, 789000000),
         "x"},
        {"12:34:56.7890 four digits", morning, At(2021, 6, 15, 12, 34, 56, 789000000),
         " four digits"},
        {"12:34:56.789 three digits", morning, At(2021, 6, 15, 12, 34, 56, 789000000),
         " three digits"},
        {"9:8:7.0001", morning, At(2021, 6, 15, 9, 8, 7, 100000), ""},
        // Midnight roll-over: a time of day before the incoming one belongs to the next day.
        {"00:00:01.250 after midnight", At(2021, 6, 15, 23, 59, 58),
         At(2021, 6, 16, 0, 0, 1, 250000000), " after midnight"},
        {"07:00:00.000 earlier", morning, At(2021, 6, 16, 7, 0, 0), " earlier"},
        {"08:00:00.000 same", morning, morning, " same"},
        // A date or time of day beyond the Timestamp range leaves the incoming time.
        {"9999/01/01 00:00:00.000 far", morning, morning, " far"},
        {"99999999:00:00.000 far", morning, morning, " far"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line = c.line;
        Timestamp t = c.incoming;
        reader.ParseTimestamp(&t, &line);
        EXPECT_EQ(t, c.expected);
        EXPECT_EQ(line, c.rest);
    }

    // Lines that are left alone: no leading digit (the log header among them), or no stamp.
    for (const char* text :
         {"# System started at 2024-03-05 06:07:08.0912", "", " 12:00:00.000", "x 12:00:00.000",
          "12:00:00 no fraction", "2020/02/03 text", "12:34:56.78 two digits"}) {
        // These go through ParseLine, and both the text and the time must survive. The last one
        // fails because a fraction needs at least three digits.
        std::string line = text;
        Timestamp t = morning;
        reader.ParseLine(&t, &line);
        EXPECT_EQ(line, text);
        EXPECT_EQ(t, morning);
    }
}

TEST(FileReaderBase, ParseTimestampMonthAndDayTakesTheYearThatIsNotInTheFuture)
{
    Messages messages;
    PlainReader reader(messages.reporter);
    // Such stamps carry no year, so the expected one has to come from the clock at run time.
    Kestrave::Time::Calendar now;
    Kestrave::Time::ToCalendar(Kestrave::Time::Now(), &now);

    // The last moment of the year lies ahead: it belongs to last year.
    std::string line = "12/31 23:59:59.999 late";
    // An incoming time of 0 lies before the stamps, which keeps the one-day roll-over out of the
    // result.
    Timestamp t = 0;
    reader.ParseTimestamp(&t, &line);
    EXPECT_EQ(t, At(now.year - 1, 12, 31, 23, 59, 59, 999000000));
    EXPECT_EQ(line, " late");

    // The first moment of the year lies behind: it stays in this year.
    line = "1/1 00:00:00.000 early";
    t = 0;
    reader.ParseTimestamp(&t, &line);
    EXPECT_EQ(t, At(now.year, 1, 1, 0, 0, 0));

    // Numbers too long for an int neither overflow nor leave the line unparsed.
    line = "99999999999999999999:00:00.000 big";
    // Only the remaining text is checked afterwards; the test sets no expectation for the time
    // that such an hour gives.
    t = 0;
    reader.ParseTimestamp(&t, &line);
    EXPECT_EQ(line, " big");
}

} // namespace
