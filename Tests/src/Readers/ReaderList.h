// Test helper: the nine readers in the order and with the labels of a collection run's reader
// list, and the run's first-claim rule.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Readers/FileReaders.h"

namespace TestReaders {

struct ReaderList
{
    std::vector<std::string> queued;
    std::vector<std::string> executables;
    std::vector<std::unique_ptr<Vellicor::FileReaderBase>> readers;

    explicit ReaderList(Vellicor::MessageReporter& reporter)
    {
        auto queue = [this](const std::string& path) {
            queued.push_back(path);
            return true;
        };
        readers.emplace_back(new Vellicor::FileReaderLauncherDbFile(reporter, "launcher.db"));
        readers.emplace_back(new Vellicor::FileReaderTorrentFile(reporter, "torrent"));
        readers.emplace_back(new Vellicor::FileReaderAgentDbFile(reporter, "agent.db", queue));
        readers.emplace_back(
            new Vellicor::FileReaderAgentProductDbFile(reporter, "product.db", queue));
        readers.emplace_back(new Vellicor::FileReaderBootstrapperLogFile(reporter, "setup.log"));
        readers.emplace_back(new Vellicor::FileReaderAgentLogFile(reporter, "agent.log"));
        readers.emplace_back(new Vellicor::FileReaderExeFile(
            reporter, "Executables",
            [this](const std::string& path) { executables.push_back(path); }));
        readers.emplace_back(new Vellicor::FileReaderPlistFile(reporter, "App Bundles"));
        readers.emplace_back(new Vellicor::FileReaderLogFile(reporter, "Logs"));
    }

    // The first reader that claims the path, as the run asks them; null when none does.
    Vellicor::FileReaderBase* Claim(const std::string& path)
    {
        for (auto& reader : readers) {
            boost::smatch results;
            if (reader->Match(path, results))
                return reader.get();
        }
        return nullptr;
    }
};

} // namespace TestReaders
