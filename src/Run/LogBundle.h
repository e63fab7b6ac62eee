// The object of one collection run: the machine's root folders, the folder walker, the file
// classifier and the nine file readers, the folders queued for searching and the gathering
// phases (process list, launcher preferences, the walk, the per-reader sorting and the filtering
// of the process list). The report and the archive step read its state afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FileClassifier.h"
#include "FolderWalker.h"
#include "MessageReporter.h"
#include "Readers/FileReaderBase.h"
#include "Report/ReportLayout.h"

namespace Vellicor {

class LogBundle
{
public:
    explicit LogBundle(MessageReporter& reporter);
    // Removes keys.log and processes.log and the run's own folder they are in, then destroys the
    // classifier, the walker and the readers.
    ~LogBundle();
    LogBundle(const LogBundle&) = delete;
    LogBundle& operator=(const LogBundle&) = delete;

    // The root folders, then the nine readers in their fixed order.
    bool Initialize();
    void SetRootFolders();
    // Queues the launcher's and the games' folders, then the user's own folders.
    bool AddDefaultFolders();
    // A regular file goes to the classifier, anything else to the walker as a full scan.
    bool QueuePath(const std::string& path);
    // A folder or file named on the command line: queued as QueuePath does, and the folder (a
    // file's own folder) kept among the argument roots.
    bool QueueArgument(const std::string& path);
    // The first reader, in list order, whose pattern claims the path (it records the path).
    FileReaderBase* FindReader(const std::string& path);
    void AddExecutable(const std::string& path);
    bool HasExecutable(const std::string& text) const;

    bool GatherData();
    bool GenerateHtml();
    bool ArchiveLogs(int64_t maxSize, const std::string& outputName);

    // The gathering phases, in the order GatherData runs them.
    bool GatherProcessInfo();
    void GatherRegistryInfo();
    void FilterProcessLog();

    void SetVersion(const std::string& version) { m_version = version; }
    // Where the file tables lie in the report as written, for the archive step.
    void SetReportLayout(ReportLayout layout) { m_reportLayout = std::move(layout); }
    const ReportLayout& GetReportLayout() const { return m_reportLayout; }

    const std::vector<std::unique_ptr<FileReaderBase>>& Readers() const { return m_readers; }
    const std::string& Version() const { return m_version; }
    const std::string& SharedRoot() const { return m_sharedRoot; }
    const std::string& ApplicationsRoot() const { return m_applicationsRoot; }
    const std::string& AppSupportRoot() const { return m_appSupportRoot; }
    const std::string& WorkFolder() const { return m_workFolder; }
    // The run's own folder inside the work folder, which holds keys.log and processes.log while
    // the run lasts, so that runs at the same time never share them ("" without a work folder).
    const std::string& RunFolder() const { return m_runFolder; }
    const std::string& LogsRoot() const { return m_logsRoot; }
    const std::string& ProcessesLog() const { return m_processesLog; }
    const std::vector<std::string>& Executables() const { return m_executables; }
    // The folders named on the command line (for a file, its folder), '/' separators, in the
    // order given.
    const std::vector<std::string>& ArgumentRoots() const { return m_argumentRoots; }
    const FolderWalker& Walker() const { return *m_walker; }
    const FileClassifier& Classifier() const { return *m_classifier; }
    MessageReporter& Reporter() const { return *m_reporter; }

private:
    // The files a run writes into its run folder.
    static const char* const kWorkFiles[2];

    // Creates the nine readers in their fixed order, appending each to m_readers.
    void CreateReaders();
    // Makes the run's own folder in the work folder (created exclusively, mode 0700, given to the
    // work folder's user as that folder is) and tracks it and its files for an interruption.
    void MakeRunFolder();
    // The run folder's file of that name ("" when there is no run folder).
    std::string WorkFile(const char* name) const;

    std::vector<std::unique_ptr<FileReaderBase>> m_readers;
    MessageReporter* m_reporter;
    std::string m_version;
    std::string m_sharedRoot;
    std::string m_applicationsRoot;
    std::string m_appSupportRoot;
    std::string m_workFolder;
    std::string m_runFolder;
    // The run folder's and its files' slots among the run's unfinished files.
    std::vector<int> m_trackSlots;
    std::string m_logsRoot;
    std::string m_processesLog;
    std::unique_ptr<FolderWalker> m_walker;
    std::unique_ptr<FileClassifier> m_classifier;
    std::vector<std::string> m_executables;
    std::vector<std::string> m_argumentRoots;
    ReportLayout m_reportLayout;
};

// A path joined and normalised the way the run builds its paths: Kestrave::Path::Join into 1024
// bytes, then forward slashes. "" when the joined path does not fit (never a cut path).
std::string JoinRunPath(const std::string& folder, const char* name);

} // namespace Vellicor
