// Test helpers of the report and crash tests; see ChildRun.h.
#include "ChildRun.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Support/WaitFor.h"

namespace ReportTest {

// m_Folder is declared before m_Name, so the temporary folder already exists when the body builds
// paths in it. The program is copied so that each test has an application directory of its own,
// where the child can leave its Errors folder. A failing file call throws and thus fails the test.
ChildFolder::ChildFolder(const std::string& program)
    : m_Name(std::filesystem::path(program).filename().string())
{
    std::filesystem::create_directory(Bin());
    // copy_file makes no folders, so bin has to exist by now.
    std::filesystem::copy_file(program, Program());
    std::filesystem::permissions(Program(), std::filesystem::perms::owner_all);
}

TestSupport::Child ChildFolder::Start(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& environment) const
{
    TestSupport::ChildOptions options;
    options.environment = TestSupport::Assignments(environment);
    return TestSupport::Child(Program(), arguments, options);
}

ChildResult ChildFolder::Run(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) const
{
    // The child is a temporary that lives until the end of this statement, long enough for Wait to
    // collect it.
    return Start(arguments, environment).Wait();
}

// Reads in binary mode, so CR-LF pairs stay visible to tests that look for them. A file that
// cannot be opened gives an empty text, the same as an empty file.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A line end at the very end of the text adds no empty line: "a\r\n\r\nb\n" gives "a", "" and
    // "b".
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> RecordLines(const std::string& report, const std::string& key)
{
    std::vector<std::string> result;
    bool inside = false;
    // Reads the first record with this key and stops at its closing line. A missing record gives
    // an empty list, so callers check for that before they take the first line; a record without a
    // closing line runs to the end of the report.
    for (const std::string& line : Lines(report)) {
        if (line == "<" + key + ":>") {
            inside = true;
            continue;
        }
        if (line == "<:" + key + ">")
            break;
        if (inside && !line.empty())
            result.push_back(line);
    }
    return result;
}

void WriteFile(const std::string& path, const std::string& text, bool executable)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before it is made executable or run.
    std::ofstream(path, std::ios::binary) << text;
    if (executable)
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a missing folder gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool IsDirectory(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsRegularFile(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string MakeFolderOfLength(const std::string& base, size_t length)
{
    std::string path = base;
    while (path.size() < length) {
        // Each level adds '/' and a name; the last one takes what is left.
        size_t rest = length - path.size() - 1;
        // A remainder of 201 is the awkward case: a name of 200 would leave one character, room
        // for the slash but not for a name. Taking 150 leaves 51, a slash and a name of 50.
        size_t name = rest > 200 ? (rest - 200 < 2 ? 150 : 200) : rest;
        path += "/" + std::string(name, 'd');
    }
    std::filesystem::create_directories(path);
    return path;
}

bool WaitForFile(const std::string& path)
{
    // Looks every 10 ms. The reporter can still be at work when the process that launched it has
    // ended, so a test has to wait for its file.
    return TestSupport::WaitFor([&] { return IsRegularFile(path); }, std::chrono::minutes(1),
                                std::chrono::milliseconds(10));
}

std::string MakeStubReporter(const std::string& folder)
{
    const std::string bundle =
        folder + "/Varnhold Realms.app/Contents/Resources/Error Reporter.app/Contents";
    // CFBundleExecutable has to name the script written below into MacOS.
    WriteFile(bundle + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "  <key>CFBundleExecutable</key>\n  <string>reporter</string>\n"
              "</dict>\n</plist>\n");
    // Written under a temporary name and renamed, so that the file appears complete.
    WriteFile(
        bundle + "/MacOS/reporter",
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > \"$here/arguments.tmp\"\n"
        "mv \"$here/arguments.tmp\" \"$here/arguments.txt\"\n",
        true);
    return bundle + "/MacOS/arguments.txt";
}

} // namespace ReportTest
