// Test helpers of the report and crash tests: a fresh application folder holding a copy of a
// helper program (assert_child unless another is named), running it with a time limit, no core
// dumps, an empty signal mask and default signal actions, captured output, and small file
// helpers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ReportTest {

struct ChildResult
{
    bool finished = false; // false: killed at the time limit
    int status = 0;        // waitpid status
    std::string standardError;
    std::string standardOutput;

    bool ExitedWith(int code) const;
    bool KilledBy(int signal) const;
};

// A temporary folder "<tmp>/report.XXXXXX" with bin/<program> in it, removed at the end.
class ChildFolder
{
public:
#ifdef ASSERT_CHILD_PATH
    ChildFolder() : ChildFolder(ASSERT_CHILD_PATH) {}
#endif
    // A copy of the program at that path.
    explicit ChildFolder(const std::string& program);
    ~ChildFolder();
    ChildFolder(const ChildFolder&) = delete;
    ChildFolder& operator=(const ChildFolder&) = delete;

    const std::string& Root() const
    {
        return m_Root;
    }
    // The folder that holds the program, its application directory.
    std::string Bin() const
    {
        return m_Root + "/bin";
    }
    std::string Program() const
    {
        return Bin() + "/" + m_Name;
    }

    // Runs the program with the arguments; environment additions are "NAME=value" texts.
    ChildResult Run(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment = {}) const;

    // Starts the program without waiting; Wait collects it.
    int Start(const std::vector<std::string>& arguments, int index,
              const std::vector<std::string>& environment = {}) const;
    ChildResult Wait(int pid, int index) const;

private:
    std::string m_Root;
    std::string m_Name;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text, bool executable = false);
// Names of the entries of a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

// Waits (at most the time limit) for a file to appear.
bool WaitForFile(const std::string& path);

// Makes a reporter bundle "<folder>/Varnhold Realms.app/Contents/Resources/Error Reporter.app"
// whose executable writes its arguments, one a line, to "arguments.txt" beside itself. Answers the
// path of that file.
std::string MakeStubReporter(const std::string& folder);

} // namespace ReportTest
