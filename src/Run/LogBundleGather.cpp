// Collection run: the gathering phases in their order, the process list and keys.log.
#include "LogBundle.h"

#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "KeysLog/KeysLog.h"
#include "Platform/ProcessRunner/ProcessRunner.h"

namespace Vellicor {
namespace {

// The process list with the full command line of every process, so that install folders show.
// The program is named by its absolute path: the run works in the Desktop folder, where a PATH
// with an empty entry would find a "ps" of anyone who can write there.
const char* const kProcessPrograms[] = {"/bin/ps", "/usr/bin/ps"};
const char* const kProcessArguments[] = {"-e", "-ww", "-o", "pid,tty,time,args"};

// The command line: the first of the programs that can be run (the last when none can, for the
// failure to name it), the arguments and the terminating null.
std::vector<const char*> ProcessCommand()
{
    const char* program = kProcessPrograms[std::size(kProcessPrograms) - 1];
    for (const char* candidate : kProcessPrograms) {
        if (access(candidate, X_OK) == 0) {
            program = candidate;
            break;
        }
    }
    std::vector<const char*> command{program};
    command.insert(command.end(), std::begin(kProcessArguments), std::end(kProcessArguments));
    command.push_back(nullptr);
    return command;
}

std::string ProcessCommandText(const std::vector<const char*>& command, const std::string& output)
{
    std::string text;
    for (const char* argument : command) {
        if (argument == nullptr)
            break;
        if (!text.empty())
            text += ' ';
        text += argument;
    }
    return text + " > \"" + output + "\"";
}

} // namespace

bool LogBundle::GatherData()
{
    m_reporter->Send(Progress, "Gathering system summary data. This may take a few minutes...");
    GatherProcessInfo();
    GatherRegistryInfo();

    m_reporter->Send(Progress, "Gathering from directories...");
    do {
        if (m_classifier->HasWork() && !m_classifier->ProcessQueue())
            return false;
        if (m_walker->HasWork() && !m_walker->ProcessQueue())
            return false;
    } while (m_classifier->HasWork() || m_walker->HasWork());
    if (const size_t left = m_walker->LongPathsLeftOut())
        m_reporter->SendFormat(Warning, "%zu %s left out: %s longer than %zu bytes (-v names each)",
                               left, left == 1 ? "file or folder" : "files or folders",
                               left == 1 ? "its path is" : "their paths are",
                               FolderWalker::kLongestPath);

    m_reporter->Send(Progress, "Processing found data...");
    for (const std::unique_ptr<FileReaderBase>& reader : m_readers)
        reader->SortFiles();

    if (!m_processesLog.empty())
        FilterProcessLog();
    return true;
}

bool LogBundle::GatherProcessInfo()
{
    m_reporter->Send(Progress, "Gathering process info...");
    m_processesLog = WorkFile("processes.log");
    if (m_processesLog.empty()) {
        m_reporter->Send(Warning, "No work folder: the process list is not collected");
        return true;
    }

    const std::vector<const char*> program = ProcessCommand();
    const std::string command = ProcessCommandText(program, m_processesLog);
    int status = 0;
    std::string failure;
    if (!Platform::ProcessRunner::RunToFile(program.data(), m_processesLog.c_str(), 0600, &status,
                                            &failure)) {
        m_reporter->SendFormat(Warning, "(%s) failed: %s", command.c_str(), failure.c_str());
        m_processesLog.clear();
    } else if (status != 0) {
        m_reporter->SendFormat(Warning, "(%s) failed with code (%d)", command.c_str(), status);
        m_processesLog.clear();
    }

    if (!m_processesLog.empty())
        QueuePath(m_processesLog);
    return true;
}

void LogBundle::GatherRegistryInfo()
{
    m_reporter->Send(Progress, "Gathering registry info...");
    const std::string keysLog = WorkFile("keys.log");
    if (keysLog.empty()) {
        m_reporter->Send(Warning, "No work folder: keys.log is not written");
        return;
    }
    // The launcher's preferences, encrypted for the maker; archived like a found file.
    if (KeysLog::Gather(*m_reporter, keysLog))
        QueuePath(keysLog);
}

} // namespace Vellicor
