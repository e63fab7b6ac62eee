// The archive step: prefix map and file set from the bundle, the report and the version marker,
// then the collected files in archive order until the archive is full, and the closing block. A
// failed write into the archive ends the step with the reason, and the broken archive is removed.
#include <cstdio>
#include <deque>

#include "LogArchiver.h"
#include "Run/LogBundle.h"
#include "System/File/File.h"
#include "System/String/Path.h"
#include "ZipArchive.h"
#include "ZipFiles.h"

namespace Vellicor {
namespace {

// The archive's full name: the working directory joined with its name, '/' separators.
std::string ArchivePath(const std::string& archiveName)
{
    char workingDirectory[1024] = "";
    if (!Kestrave::File::GetWorkingDirectory(workingDirectory, sizeof workingDirectory))
        workingDirectory[0] = '\0';
    char joined[1024];
    Kestrave::Path::Join(joined, sizeof joined, workingDirectory, archiveName.c_str());
    char archivePath[1024];
    Kestrave::Path::ToForwardSlashes(joined, archivePath, sizeof archivePath);
    return archivePath;
}

} // namespace

LogArchiver::LogArchiver(const LogBundle& bundle, int64_t maxSize, const std::string& outputName)
    : m_bundle(&bundle), m_maxSize(maxSize), m_outputName(outputName)
{}

bool LogArchiver::Run()
{
    ArchivePrefixMap prefixes;
    // The files of the archivable readers, as views of their lists; a path that '/' separators
    // change is kept in its changed form here.
    std::vector<ArchiveFile> set;
    std::deque<std::string> changedPaths;
    const struct
    {
        const std::string& root;
        const char* prefix;
    } fixedRoots[] = {
        {m_bundle->SharedRoot(), "Tools"}, {m_bundle->ApplicationsRoot(), "@"},
        {m_bundle->WorkFolder(), "@"},     {m_bundle->AppSupportRoot(), "@"},
        {m_bundle->LogsRoot(), "@"},
    };
    for (const auto& fixed : fixedRoots)
        if (!fixed.root.empty())
            AddPrefix(prefixes, fixed.root, fixed.prefix);
    for (const auto& reader : m_bundle->Readers()) {
        // An empty root would hold every path; the databases can name one.
        for (const std::string& root : reader->Roots())
            if (!root.empty())
                AddPrefix(prefixes, root, "");
        if (!reader->IncludeInArchive())
            continue;
        for (size_t i = 0; i < reader->FileCount(); ++i) {
            const std::string_view path = reader->FilePath(i);
            const FileFacts& facts = reader->FileFactsAt(i);
            if (!IsInSetForm(path)) {
                changedPaths.push_back(SetForm(std::string(path)));
                set.push_back({changedPaths.back()});
            } else if (facts.Known()) {
                set.push_back({path, facts.modificationTime, facts.size});
            } else {
                set.push_back({path});
            }
        }
    }

    Kestrave::Time::Calendar now{};
    Kestrave::Time::ToCalendar(Kestrave::Time::UTCToLocal(Kestrave::Time::Now()), &now);
    const std::string archiveName = MakeArchiveName(now);

    std::shared_ptr<ZipArchive> zip = ZipArchive::Create(archiveName.c_str());
    if (!zip) {
        std::puts("Failed to create zip file.  You may not have write access to the working "
                  "directory.\n Please run Vellicor from a location with write access.");
        return false;
    }
    zip->SetMaxSize(m_maxSize);
    // Only a failed write is looked at here: an unreadable report still leaves an archive.
    bool failed =
        zip->AddFile(m_outputName.c_str(), k_reportEntry, INT64_MAX) == k_zipWriteFailed ||
        zip->AddBuffer(k_versionText, k_versionEntry, 0) == k_zipWriteFailed;

    if (!failed) {
        std::puts("Archiving Logs...");
        std::vector<ZipJob> jobs;
        for (const ArchiveFile& file : OrderFiles(std::move(set))) {
            std::string path(file.path);
            std::string entryName;
            if (MakeEntryName(prefixes, path, &entryName))
                jobs.push_back(
                    {std::move(path), std::move(entryName), file.size, file.modificationTime});
        }
        const auto progress = [&jobs](size_t index, int result) {
            if (result == k_zipStored)
                std::printf("  => %s\n", jobs[index].entryName.c_str());
            else if (result == k_zipFull)
                std::printf("Zip full!!!  = > %s\n", jobs[index].entryName.c_str());
        };
        failed = AddFilesInOrder(*zip, jobs, k_fileLimit, ArchiveWorkerCount(), progress) ==
                 k_zipWriteFailed;
    }
    // Every worker has been joined by now; the archive is closed only after that.
    if (!zip->Close())
        failed = true;

    const std::string archivePath = ArchivePath(archiveName);
    if (failed) {
        // A broken archive is worse than none: it is removed, and the step fails.
        std::remove(archiveName.c_str());
        std::printf("Failed to write zip file %s: %s\n", archivePath.c_str(),
                    zip->Failure().c_str());
        std::fflush(stdout);
        return false;
    }
    std::printf("\nLog collection complete.\n--------------------------------\n  File: %s\n",
                archivePath.c_str());
    std::fflush(stdout);
    return true;
}

} // namespace Vellicor
