// Running quaver_child and reading its log; see QuaverChild.h.
#include "QuaverChild.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "Support/WaitFor.h"

namespace QuaverTest {
namespace {

// Runs a child process with a prepared command line and environment, then turns the log it writes
// into fields split at '|' that tests look up by the first field. Run and Start share Arguments
// and Environment, so the log path comes first on the command line either way. Log reads the file
// anew at each call and returns a snapshot, so WaitForLine can poll a log that is still growing.
// Events and Thread both pick their lines through With and read numbers leniently.
std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = line.find('|', start);
        // The last field takes the rest of the line, so "a||b" gives "a", "", "b". An empty line
        // still gives one empty field, which is why Keys and With may read line[0] without a
        // check.
        fields.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

unsigned Number(const std::string& text)
{
    // Parsing stops at the first character that is not a digit: "12x" gives 12, and an empty field
    // gives 0.
    return static_cast<unsigned>(strtoul(text.c_str(), nullptr, 10));
}

} // namespace

ChildLog::ChildLog(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        m_Lines.push_back(Split(line));
}

std::vector<std::string> ChildLog::Keys() const
{
    std::vector<std::string> keys;
    for (const auto& line : m_Lines)
        keys.push_back(line[0]);
    return keys;
}

std::vector<std::vector<std::string>> ChildLog::With(const std::string& key) const
{
    std::vector<std::vector<std::string>> result;
    for (const auto& line : m_Lines) {
        if (line[0] == key)
            result.push_back(line);
    }
    return result;
}

std::vector<Event> ChildLog::Events() const
{
    std::vector<Event> events;
    for (const auto& line : With("event")) {
        // Shorter lines are skipped because line[6] is read below; fields past the seventh are
        // ignored.
        if (line.size() < 7)
            continue;
        Event event;
        event.exception = line[1];
        event.reason = line[2];
        event.thread = Number(line[3]);
        event.frameCount = Number(line[4]);
        event.skip = Number(line[5]);
        std::istringstream depths(line[6]);
        std::string depth;
        // "3,5" gives the depths 3 and 5; an empty field gives none, as the first getline already
        // fails.
        while (std::getline(depths, depth, ','))
            event.depths.push_back(Number(depth));
        events.push_back(event);
    }
    return events;
}

unsigned ChildLog::Thread(const std::string& key) const
{
    auto lines = With(key);
    return lines.empty() || lines[0].size() < 2 ? 0 : Number(lines[0][1]);
}

QuaverChild::QuaverChild() : m_Folder(QUAVER_CHILD_PATH) {}

ChildLog QuaverChild::Log() const
{
    return ChildLog(ReportTest::ReadFile(LogPath()));
}

std::vector<std::string> QuaverChild::Arguments(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> all = {LogPath()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

std::vector<std::string> QuaverChild::Environment(const std::vector<std::string>& additions) const
{
    // The sanitizer leaves the faults to the library, which is on unless the test says otherwise.
    std::vector<std::string> environment;
    for (const char* setting : {"ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:handle_sigfpe=0",
                                "DisableExceptionHandler="}) {
        const std::string text = setting;
        // The name keeps its first '=', so "DisableExceptionHandler=1" replaces the default while
        // a longer variable name that begins alike does not.
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& addition : additions)
            replaced = replaced || addition.rfind(name, 0) == 0;
        // A replaced default is left out whole, so the child does not get the variable twice.
        if (!replaced)
            environment.push_back(text);
    }
    environment.insert(environment.end(), additions.begin(), additions.end());
    return environment;
}

ReportTest::ChildResult QuaverChild::Run(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment) const
{
    return m_Folder.Run(Arguments(arguments), Environment(environment));
}

TestSupport::Child QuaverChild::Start(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment) const
{
    return m_Folder.Start(Arguments(arguments), Environment(environment));
}

bool QuaverChild::WaitForLine(const std::string& key) const
{
    return TestSupport::WaitFor([&] { return Log().Has(key); }, std::chrono::minutes(1));
}

std::string OwnExecutableName()
{
    char path[4096];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    path[length] = '\0';
    std::string text = path;
    // Without a '/', rfind gives npos, which wraps to 0 when 1 is added, and the whole text is
    // returned.
    return text.substr(text.rfind('/') + 1);
}

} // namespace QuaverTest
