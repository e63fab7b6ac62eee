// The readers of collected files that make up a collection run's reader list, each claiming the
// paths its pattern matches (case-insensitively, the whole path):
//
//   FileReaderLauncherDbFile       launcher databases, listed with an empty second row
//   FileReaderTorrentFile          torrent files, with size and MD5
//   FileReaderAgentDbFile          the agent database: install folders named in its lines
//   FileReaderAgentProductDbFile   the agent's product database: install paths of its products
//   FileReaderBootstrapperLogFile  setup logs "Log/Setup-N-N.log", with their own time stamps
//   FileReaderAgentLogFile         the agent's and launcher's logs, with start time and port
//   FileReaderExeFile              executables, with versions, product code and sizes
//                                  (listed only)
//   FileReaderPlistFile            bundle information lists, with the bundle's versions
//                                  (listed only)
//   FileReaderLogFile              every other log, configuration, database, manifest or info
//                                  file
//
// Two more readers stand ready outside that list, for whoever builds a list of their own:
//
//   FileReaderOrvantoFolder        every file below an "orvanto" folder
//   FileReaderTsrFile              archive and game data files, with the game version, logical
//                                  size and present share of partially present files
#pragma once

#include <functional>
#include <string>

#include "FileReaderBase.h"

namespace Vellicor {

// Hands a path to the run's queue; false when the queue refuses it.
using QueuePathFunction = std::function<bool(const std::string& path)>;
// Records an executable that the executable reader claimed.
using ExecutableFunction = std::function<void(const std::string& path)>;

class FileReaderLauncherDbFile : public FileReaderBase
{
public:
    FileReaderLauncherDbFile(MessageReporter& reporter, const char* label);
    void ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line) override;
    void WriteRow(unsigned number, const std::string& text, bool heading) override;
};

class FileReaderTorrentFile : public FileReaderBase
{
public:
    FileReaderTorrentFile(MessageReporter& reporter, const char* label);
    void ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line) override;
    void WriteRow(unsigned number, const std::string& text, bool heading) override;
};

class FileReaderAgentDbFile : public FileReaderBase
{
public:
    FileReaderAgentDbFile(MessageReporter& reporter, const char* label,
                          QueuePathFunction queuePath);
    // Queues the values of "install_dir" (also made roots) and "uninstall_path" lines.
    bool ProcessFile(const std::string& path) override;

private:
    QueuePathFunction m_queuePath;
};

class FileReaderAgentProductDbFile : public FileReaderBase
{
public:
    FileReaderAgentProductDbFile(MessageReporter& reporter, const char* label,
                                 QueuePathFunction queuePath);
    // Queues the install path of every product install (also made roots).
    bool ProcessFile(const std::string& path) override;

private:
    QueuePathFunction m_queuePath;
};

class FileReaderBootstrapperLogFile : public FileReaderBase
{
public:
    FileReaderBootstrapperLogFile(MessageReporter& reporter, const char* label);
    bool ReadHeader(Kestrave::Time::Timestamp* start, const std::string& path) override;
    // Only the full date form, read as local time.
    void ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line) override;
};

class FileReaderAgentLogFile : public FileReaderBase
{
public:
    FileReaderAgentLogFile(MessageReporter& reporter, const char* label);
    // The start time from the log header (or a "# Y-M-D" line) and the agent's port, from the
    // first 20 lines.
    bool ReadHeader(Kestrave::Time::Timestamp* start, const std::string& path) override;
    int Port() const { return m_port; }

private:
    int m_port = -1;
};

class FileReaderExeFile : public FileReaderBase
{
public:
    FileReaderExeFile(MessageReporter& reporter, const char* label,
                      ExecutableFunction onExecutable);
    bool Match(const std::string& path, boost::smatch& results) override;
    void ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line) override;
    bool IncludeInArchive() override;
    void WriteRow(unsigned number, const std::string& text, bool heading) override;

private:
    ExecutableFunction m_onExecutable;
};

class FileReaderPlistFile : public FileReaderBase
{
public:
    FileReaderPlistFile(MessageReporter& reporter, const char* label);
    void ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line) override;
    bool IncludeInArchive() override;
    void WriteRow(unsigned number, const std::string& text, bool heading) override;
};

class FileReaderLogFile : public FileReaderBase
{
public:
    FileReaderLogFile(MessageReporter& reporter, const char* label);
    void ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line) override;
};

class FileReaderOrvantoFolder : public FileReaderBase
{
public:
    FileReaderOrvantoFolder(MessageReporter& reporter, const char* label);
    void ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line) override;
};

class FileReaderTsrFile : public FileReaderBase
{
public:
    FileReaderTsrFile(MessageReporter& reporter, const char* label);
    void ParseTimestamp(Kestrave::Time::Timestamp* timestamp, std::string* line) override;
    // Adds the game version, the logical size and the percentage of present chunks of a partially
    // present file; -1, the file's own size and -1.00 for any other file, and -1, -1 and -1.00
    // for one that cannot be opened.
    void WriteRow(unsigned number, const std::string& text, bool heading) override;
};

} // namespace Vellicor
