// Test helpers of the report and crash tests: a fresh application folder holding a copy of a
// helper program (assert_child unless another is named), run through the shared child runner,
// and small file helpers.
#pragma once

#include <string>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/TempFolder.h"

namespace ReportTest {

using TestSupport::ChildResult;

// A temporary folder with bin/<program> in it, removed at the end.
class ChildFolder
{
public:
#ifdef ASSERT_CHILD_PATH
    ChildFolder() : ChildFolder(ASSERT_CHILD_PATH) {}
#endif
    // A copy of the program at that path.
    explicit ChildFolder(const std::string& program);
    ChildFolder(const ChildFolder&) = delete;
    ChildFolder& operator=(const ChildFolder&) = delete;

    const std::string& Root() const
    {
        return m_Folder.Root();
    }
    // The folder that holds the program, its application directory.
    std::string Bin() const
    {
        return Root() + "/bin";
    }
    std::string Program() const
    {
        return Bin() + "/" + m_Name;
    }

    // Runs the program with the arguments; environment additions are "NAME=value" texts.
    ChildResult Run(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment = {}) const;

    // Starts the program without waiting; Wait on the child collects it.
    TestSupport::Child Start(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment = {}) const;

private:
    TestSupport::TempFolder m_Folder;
    std::string m_Name;
};

std::string ReadFile(const std::string& path);
// The lines of a text, without their line ends (CR-LF or LF).
std::vector<std::string> Lines(const std::string& text);
// The lines of a keyed record of a report ("<key:>" ... "<:key>"), without its empty lines.
std::vector<std::string> RecordLines(const std::string& report, const std::string& key);
void WriteFile(const std::string& path, const std::string& text, bool executable = false);
// Names of the entries of a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);

// Makes a folder below `base` whose path is exactly `length` characters long (nested folders of
// at most 200 characters each) and answers its path; `length` must leave room for one below base.
std::string MakeFolderOfLength(const std::string& base, size_t length);

// Waits (at most a minute) for a file to appear.
bool WaitForFile(const std::string& path);

// Makes a reporter bundle "<folder>/Varnhold Realms.app/Contents/Resources/Error Reporter.app"
// whose executable writes its arguments, one a line, to "arguments.txt" beside itself. Answers the
// path of that file.
std::string MakeStubReporter(const std::string& folder);

} // namespace ReportTest
