// Collection run: the nine file readers, in the order that decides which reader claims a path.
#include "LogBundle.h"
#include "Readers/FileReaders.h"

namespace Vellicor {

// Builds the list that FindReader searches from the front, stopping at the first match, so moving
// a reader can change who claims a path. Initialize then gives each reader the classifier's file
// table.
void LogBundle::CreateReaders()
{
    MessageReporter& reporter = *m_reporter;
    // Paths queued through this join the classifier's or walker's work, which GatherData repeats
    // until both are empty.
    auto queuePath = [this](const std::string& path) { return QueuePath(path); };
    // Stored lower-cased with forward slashes; HasExecutable compares exactly, so its text needs
    // the same form.
    auto addExecutable = [this](const std::string& path) { AddExecutable(path); };

    m_readers.push_back(std::make_unique<FileReaderLauncherDbFile>(reporter, "launcher.db"));
    m_readers.push_back(std::make_unique<FileReaderTorrentFile>(reporter, "torrent"));
    m_readers.push_back(std::make_unique<FileReaderAgentDbFile>(reporter, "agent.db", queuePath));
    m_readers.push_back(
        std::make_unique<FileReaderAgentProductDbFile>(reporter, "product.db", queuePath));
    m_readers.push_back(std::make_unique<FileReaderBootstrapperLogFile>(reporter, "setup.log"));
    m_readers.push_back(std::make_unique<FileReaderAgentLogFile>(reporter, "agent.log"));
    m_readers.push_back(
        std::make_unique<FileReaderExeFile>(reporter, "Executables", addExecutable));
    m_readers.push_back(std::make_unique<FileReaderPlistFile>(reporter, "App Bundles"));
    // Being last, it is offered only paths that every reader above declined.
    m_readers.push_back(std::make_unique<FileReaderLogFile>(reporter, "Logs"));
}

} // namespace Vellicor
