// Running quaver_child in a fresh folder and reading the lines it logged.
#pragma once

#include <string>
#include <vector>

#include "ChildRun.h"

namespace QuaverTest {

// One callback event: "event|exception|reason|thread|frame count|skip|depths".
struct Event
{
    std::string exception;
    std::string reason;
    unsigned thread = 0;
    unsigned frameCount = 0;
    unsigned skip = 0;
    std::vector<unsigned> depths;
};

// The lines of a child's log, split at '|'.
class ChildLog
{
public:
    explicit ChildLog(const std::string& text);

    const std::vector<std::vector<std::string>>& Lines() const { return m_Lines; }
    // The first field of every line, in order ("main", "event", ...).
    std::vector<std::string> Keys() const;
    // Lines whose first field is the key.
    std::vector<std::vector<std::string>> With(const std::string& key) const;
    bool Has(const std::string& key) const { return !With(key).empty(); }
    std::vector<Event> Events() const;
    // The thread of the first "main" or "worker" line, 0 when there is none.
    unsigned Thread(const std::string& key) const;

private:
    std::vector<std::vector<std::string>> m_Lines;
};

// A copy of quaver_child in a fresh folder, and its log "<root>/events.log".
class QuaverChild
{
public:
    QuaverChild();

    const ReportTest::ChildFolder& Folder() const { return m_Folder; }
    std::string LogPath() const { return m_Folder.Root() + "/events.log"; }
    ChildLog Log() const;

    // Runs quaver_child LOG arguments... with the crash environment plus the additions.
    ReportTest::ChildResult Run(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment = {}) const;
    // Starts it without waiting; Wait on the child collects it.
    TestSupport::Child Start(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment = {}) const;

    // Waits (at most a minute) until the log has a line with the key.
    bool WaitForLine(const std::string& key) const;

private:
    std::vector<std::string> Arguments(const std::vector<std::string>& arguments) const;
    std::vector<std::string> Environment(const std::vector<std::string>& additions) const;

    ReportTest::ChildFolder m_Folder;
};

// The name of this test program's executable, as another process reads it from procfs.
std::string OwnExecutableName();

} // namespace QuaverTest
