// The agent-database reader: every line that gives "install_dir" or "uninstall_path" a value
// names a folder for the run to search; install folders are also roots. The database is a small
// text file: a larger one is skipped, and so are lines too long to be one of its entries.
#include <cstddef>

#include "PatternMatch.h"
#include "PrintableText.h"
#include "Readers/DatabaseFile.h"
#include "Readers/FileReaders.h"
#include "Readers/InstallPaths.h"

namespace Vellicor {
namespace {

const boost::regex& InstallPattern()
{
    // Compiled once, on the first call. For a line holding "install_dir": "/opt/app" group 1 is
    // /opt/app. The opening quote in the pattern keeps longer key names that merely end in
    // install_dir from matching, and the leading greedy .* makes the last such entry of a line
    // win.
    static const boost::regex pattern = CompilePattern(R"re(.*"install_dir"[\s:]*"([^"]*)".*)re");
    return pattern;
}

const boost::regex& UninstallPattern()
{
    static const boost::regex pattern =
        CompilePattern(R"re(.*"uninstall_path"[\s:]*"([^"]*)".*)re");
    return pattern;
}

// The largest agent.db read, and the longest line matched.
constexpr size_t k_largestAgentDb = 16 * 1024 * 1024;
constexpr size_t k_longestAgentDbLine = 64 * 1024;

} // namespace

// The callback may be empty: folders are then not queued, but roots are still collected.
FileReaderAgentDbFile::FileReaderAgentDbFile(MessageReporter& reporter, const char* label,
                                             QueuePathFunction queuePath)
    : FileReaderBase(reporter, label, R"re(.*agent\.db.*)re", 1), m_queuePath(std::move(queuePath))
{}

// Returns true on each path, including a file that could not be read or was too large, so the
// result says nothing about whether folders were found.
bool FileReaderAgentDbFile::ProcessFile(const std::string& path)
{
    std::string text;
    if (!System_Readers::ReadDatabaseFile(path, k_largestAgentDb, "agent.db too large to read",
                                          *m_reporter, &text))
        return true;
    size_t longLines = 0;
    System_Readers::InstallFolders folders;
    std::string line;
    boost::smatch match;
    // Walks the lines without needing a final newline. For "ab\ncd" the first pass takes 0 to 2
    // and moves start to 3, the second takes 3 to 5 and moves start to 6, which ends the loop.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const size_t length = end - start;
        const size_t lineStart = start;
        // Moves on before the checks below, so that each continue goes to the next line instead of
        // looping on this one.
        start = end + 1;
        // Checked before the line is copied and matched, which bounds the work the regex can do on
        // one line.
        if (length > k_longestAgentDbLine) {
            ++longLines;
            continue;
        }
        line.assign(text, lineStart, length);
        bool isRoot;
        // The install pattern goes first, so a line with both keys counts as an install folder and
        // its uninstall path is not looked at.
        if (MatchWhole(InstallPattern(), line, match, m_reporter))
            isRoot = true;
        else if (MatchWhole(UninstallPattern(), line, match, m_reporter))
            isRoot = false;
        else
            continue;
        const std::string value = match[1].str();
        m_reporter->SendFormat(Info, "agent.db dependency: %s", PrintableText(value).c_str());
        std::string folder;
        std::string why;
        const System_Readers::InstallFolders::Use use = folders.Consider(value, &folder, &why);
        if (use == System_Readers::InstallFolders::Use::Refused) {
            m_reporter->SendFormat(Info, "agent.db dependency skipped, %s: %s", why.c_str(),
                                   PrintableText(value).c_str());
            continue;
        }
        // Silent here, because the total is reported once after the loop instead of once per line.
        if (use == System_Readers::InstallFolders::Use::NoRoom)
            continue;
        // Only a new folder is queued, but one seen before still reaches the root step below: a
        // folder first named by an uninstall path can become a root when a later install line
        // names it.
        if (use == System_Readers::InstallFolders::Use::New && m_queuePath)
            m_queuePath(folder);
        if (isRoot && folders.TakeRoot(folder))
            m_roots.push_back(folder);
    }
    if (folders.Dropped() != 0)
        m_reporter->SendFormat(Warning, "agent.db names more than %zu folders, %zu skipped: %s",
                               System_Readers::k_mostInstallFolders, folders.Dropped(),
                               PrintableText(path).c_str());
    if (longLines != 0)
        m_reporter->SendFormat(Warning, "agent.db: %zu lines longer than %zu bytes skipped: %s",
                               longLines, k_longestAgentDbLine, PrintableText(path).c_str());
    return true;
}

} // namespace Vellicor
