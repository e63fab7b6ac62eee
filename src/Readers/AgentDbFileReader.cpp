// The agent-database reader: every line that gives "install_dir" or "uninstall_path" a value
// names a folder for the run to search; install folders are also roots.
#include <fstream>

#include "PatternMatch.h"
#include "Readers/FileReaders.h"
#include "Readers/InstallPaths.h"

namespace Vellicor {
namespace {

const boost::regex& InstallPattern()
{
    static const boost::regex pattern = CompilePattern(R"re(.*"install_dir"[\s:]*"([^"]*)".*)re");
    return pattern;
}

const boost::regex& UninstallPattern()
{
    static const boost::regex pattern =
        CompilePattern(R"re(.*"uninstall_path"[\s:]*"([^"]*)".*)re");
    return pattern;
}

} // namespace

FileReaderAgentDbFile::FileReaderAgentDbFile(MessageReporter& reporter, const char* label,
                                             QueuePathFunction queuePath)
    : FileReaderBase(reporter, label, R"re(.*agent\.db.*)re", 1), m_queuePath(std::move(queuePath))
{}

bool FileReaderAgentDbFile::ProcessFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::string line;
    boost::smatch match;
    while (std::getline(file, line)) {
        bool isRoot;
        if (MatchWhole(InstallPattern(), line, match, m_reporter))
            isRoot = true;
        else if (MatchWhole(UninstallPattern(), line, match, m_reporter))
            isRoot = false;
        else
            continue;
        const std::string value = match[1].str();
        m_reporter->SendFormat(Info, "agent.db dependency: %s", value.c_str());
        std::string folder;
        if (!System_Readers::UsableInstallPath(value, &folder)) {
            m_reporter->SendFormat(Info, "agent.db dependency skipped, not an absolute folder: %s",
                                   value.c_str());
            continue;
        }
        if (m_queuePath)
            m_queuePath(folder);
        if (isRoot)
            m_roots.push_back(folder);
    }
    return true;
}

} // namespace Vellicor
