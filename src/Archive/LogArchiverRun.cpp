// The archive step: prefix map and file set from the bundle, the report and the version marker,
// then the collected files in archive order until the archive is full, and the closing block. The
// archive is written under a temporary name of its own and takes its final name (numbered when
// that is taken) only once it is complete. A failed write into the archive ends the step with the
// reason, and the broken archive is removed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "Archive/ReportEntry.h"
#include "Archive/ResourceError.h"
#include "LogArchiver.h"
#include "OutputFiles.h"
#include "Platform/Posix/WholeIO.h"
#include "PrintableText.h"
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
    // A full name that does not fit is told relative to the working directory.
    if (!Kestrave::Path::Join(joined, sizeof joined, workingDirectory, archiveName.c_str()))
        return archiveName;
    char archivePath[1024];
    Kestrave::Path::ToForwardSlashes(joined, archivePath, sizeof archivePath);
    return archivePath;
}

// What the version entry takes of the archive, with a margin for its deflated form.
int64_t VersionRoom(int64_t maxSize)
{
    const size_t length = std::strlen(LogArchiver::k_versionText);
    return ZipArchive::EntryOverhead(std::strlen(LogArchiver::k_versionEntry),
                                     ZipArchive::IsZip64(maxSize, static_cast<int64_t>(length))) +
           static_cast<int64_t>(length) + 64;
}

// The archive step's progress lines, written to standard output a block at a time rather than one
// write per line: a block goes out once it holds a few kilobytes or has waited a moment, and
// whatever is held goes out before anything else is printed.
class ProgressLines
{
public:
    ~ProgressLines() { Flush(); }

    void Add(const char* lead, const std::string& name)
    {
        if (m_text.empty())
            m_since = std::chrono::steady_clock::now();
        m_text += lead;
        // Control bytes of a name are shown escaped.
        AppendPrintable(name, &m_text);
        m_text += '\n';
        if (m_text.size() >= kBlock || std::chrono::steady_clock::now() - m_since >= kWait)
            Flush();
    }

    void Flush()
    {
        if (m_text.empty())
            return;
        // Past the stream's own buffer (a line-buffered stream would write the lines one by
        // one), after whatever the stream still holds.
        std::fflush(stdout);
        Platform::Posix::WriteWhole(STDOUT_FILENO, m_text.data(), m_text.size());
        m_text.clear();
    }

private:
    static constexpr size_t kBlock = 16384;
    static constexpr std::chrono::milliseconds kWait{20};
    std::string m_text;
    std::chrono::steady_clock::time_point m_since;
};

// The ordered files in blocks, each freed once the writer has passed it: the archive's directory,
// which the writer keeps in memory until the end, grows while the files still to come shrink.
// Workers read the files ahead of the writer while it frees blocks behind it, never the same one.
class PassedFiles
{
public:
    explicit PassedFiles(std::vector<ArchiveFile> files) : m_size(files.size())
    {
        for (size_t at = 0; at < m_size; at += kBlock) {
            const size_t count = std::min(kBlock, m_size - at);
            m_blocks.push_back(std::make_unique<ArchiveFile[]>(count));
            std::copy_n(files.begin() + static_cast<std::ptrdiff_t>(at), count,
                        m_blocks.back().get());
        }
    }

    size_t Size() const { return m_size; }
    // A file the writer has not passed.
    const ArchiveFile& At(size_t index) const { return m_blocks[index / kBlock][index % kBlock]; }
    // The writer is done with every file before `index`.
    void PassedBefore(size_t index)
    {
        for (; m_freed < index / kBlock; ++m_freed)
            m_blocks[m_freed].reset();
    }

private:
    static constexpr size_t kBlock = 65536;
    size_t m_size;
    size_t m_freed = 0;
    std::vector<std::unique_ptr<ArchiveFile[]>> m_blocks;
};

// The collected files in archive order, those outside every root left out, until the archive is
// full; false when a write into the archive failed. A file's job (its path and entry name as
// strings) is made only when its turn comes near and freed once it is stored, so that a run of
// many files holds no second copy of every path.
bool ArchiveFiles(ZipArchive& zip, const ArchivePrefixMap& prefixes, std::vector<ArchiveFile> set)
{
    std::puts("Archiving Logs...");
    std::vector<ArchiveFile> files = LogArchiver::OrderFiles(std::move(set));
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&prefixes](const ArchiveFile& file) {
                                   return LogArchiver::FindEntryPrefix(prefixes, file.path) ==
                                          nullptr;
                               }),
                files.end());
    PassedFiles passed(std::move(files));
    const ZipJobSource jobAt = [&passed, &prefixes](size_t index) {
        const ArchiveFile& file = passed.At(index);
        ZipJob job{std::string(file.path), {}, file.size, file.modificationTime};
        LogArchiver::MakeEntryName(prefixes, job.path, &job.entryName);
        return job;
    };
    ProgressLines lines;
    const auto progress = [&lines, &passed](size_t index, int result, const ZipJob& job) {
        if (result == k_zipStored)
            lines.Add("  => ", job.entryName);
        else if (result == k_zipFull)
            lines.Add("Zip full!!!  = > ", job.entryName);
        // A file's job is made again only before its progress.
        passed.PassedBefore(index + 1);
    };
    const int result = AddFilesInOrder(zip, passed.Size(), jobAt, LogArchiver::k_fileLimit,
                                       ArchiveWorkerCount(), progress);
    lines.Flush();
    return result != k_zipWriteFailed;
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
        {m_bundle->RunFolder(), "@"},      {m_bundle->AppSupportRoot(), "@"},
        {m_bundle->LogsRoot(), "@"},
    };
    for (const auto& fixed : fixedRoots)
        if (!fixed.root.empty())
            AddPrefix(prefixes, fixed.root, fixed.prefix);
    std::vector<const FileReaderBase*> archived;
    size_t setSize = 0;
    for (const auto& reader : m_bundle->Readers()) {
        // An empty root would hold every path; the databases can name one.
        for (const std::string& root : reader->Roots())
            if (!root.empty())
                AddPrefix(prefixes, root, "");
        if (reader->IncludeInArchive()) {
            archived.push_back(reader.get());
            setSize += reader->FileCount();
        }
    }
    // A folder named on the command line outside every root so far gets a prefix of its own (its
    // last component), so that its files are archived too; enclosing folders go first, so that a
    // folder below another one given is stored under that one's prefix.
    std::vector<std::string> argumentRoots = m_bundle->ArgumentRoots();
    std::stable_sort(
        argumentRoots.begin(), argumentRoots.end(),
        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    for (const std::string& root : argumentRoots)
        if (FindEntryPrefix(prefixes, SetForm(root)) == nullptr)
            AddPrefix(prefixes, root, "");
    // One record per file, nothing kept twice: the set holds at most this many.
    set.reserve(setSize);
    for (const FileReaderBase* reader : archived) {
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

    // The archive as it is written: a hidden name of this run's own beside the final one.
    std::string temporaryName;
    const int descriptor = OutputFiles::CreateUnique(
        "." + archiveName.substr(0, archiveName.rfind('.')) + "-", ".zip.tmp", &temporaryName);
    const int tracked = descriptor >= 0 ? OutputFiles::Track(temporaryName) : -1;
    // Root writing into the Desktop of another user (run with that user's home) gives the
    // archive to that user.
    struct stat folder;
    if (descriptor >= 0 && geteuid() == 0 && stat(".", &folder) == 0 && folder.st_uid != 0 &&
        fchown(descriptor, folder.st_uid, static_cast<gid_t>(-1)) != 0) {
        close(descriptor);
        std::remove(temporaryName.c_str());
        OutputFiles::Untrack(tracked);
        std::puts("Failed to give the zip file to the Desktop's user.");
        return false;
    }
    std::shared_ptr<ZipArchive> zip =
        descriptor >= 0 ? ZipArchive::Create(temporaryName.c_str(), descriptor) : nullptr;
    if (!zip) {
        if (descriptor >= 0)
            std::remove(temporaryName.c_str());
        OutputFiles::Untrack(tracked);
        std::puts("Failed to create zip file.  You may not have write access to the working "
                  "directory.\n Please run Vellicor from a location with write access.");
        return false;
    }
    zip->SetMaxSize(m_maxSize);
    // A file that cannot be read for want of a resource of the process (descriptors) ends the
    // step as a failed write does: a file left out for that would make the archive depend on
    // the machine's limits.
    bool failed = false;
    std::string lacking;
    try {
        // Only a failed write is looked at here: an unreadable report still leaves an archive.
        failed = AddReport(*zip, m_outputName.c_str(), k_reportEntry, m_bundle->GetReportLayout(),
                           VersionRoom(m_maxSize)) == k_zipWriteFailed ||
                 zip->AddBuffer(k_versionText, k_versionEntry, 0) == k_zipWriteFailed;
        if (!failed)
            failed = !ArchiveFiles(*zip, prefixes, std::move(set));
    } catch (const ResourceError& error) {
        lacking = error.Reason();
        failed = true;
    }
    // Every worker has been joined by now; the archive is closed only after that.
    if (!zip->Close())
        failed = true;

    // Complete: the archive takes its name, or the first numbered one that nothing holds.
    std::string finalName = archiveName;
    std::string failure = lacking.empty() ? zip->Failure() : lacking;
    if (!failed && !OutputFiles::Publish(temporaryName, archiveName, &finalName)) {
        failure = std::strerror(errno);
        failed = true;
    }
    if (failed) {
        // A broken archive is worse than none: it is removed, and the step fails.
        std::remove(temporaryName.c_str());
        OutputFiles::Untrack(tracked);
        std::printf("Failed to write zip file %s: %s\n", ArchivePath(archiveName).c_str(),
                    failure.c_str());
        std::fflush(stdout);
        return false;
    }
    OutputFiles::Untrack(tracked);
    std::printf("\nLog collection complete.\n--------------------------------\n  File: %s\n",
                ArchivePath(finalName).c_str());
    std::fflush(stdout);
    return true;
}

} // namespace Vellicor
