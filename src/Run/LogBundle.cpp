// Collection run: construction, clean-up, reader set-up and the queueing of paths.
#include "LogBundle.h"

#include <new>

#include <unistd.h>

#include "OutputFiles.h"
#include "System/File/File.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Vellicor {
namespace {

constexpr int32_t kPathSize = 1024;

// Folders and files that are never collected, whichever reader would claim them.
const std::vector<std::string>& ExclusionPatterns()
{
    static const std::vector<std::string> patterns = {
        ".*Data/config/.*",       ".*/Cache/ADB/.*", ".*/BrowserCache/.*",
        ".*/data/kvst/config/.*", ".*Thumbs.db",     ".*/chat.db",
    };
    return patterns;
}

} // namespace

const char* const LogBundle::kWorkFiles[2] = {"keys.log", "processes.log"};

std::string JoinRunPath(const std::string& folder, const char* name)
{
    char joined[kPathSize];
    char normalised[kPathSize];
    if (!Kestrave::Path::Join(joined, kPathSize, folder.c_str(), name))
        return std::string();
    Kestrave::Path::ToForwardSlashes(joined, normalised, kPathSize);
    return normalised;
}

LogBundle::LogBundle(MessageReporter& reporter) : m_reporter(&reporter)
{
    // Every file the walk finds is read once here, relative to its open folder; its size and
    // time go to the classifier, which the ordering and archive steps use without asking again.
    m_walker = std::make_unique<FolderWalker>(
        reporter, [this](const std::string& path, const WalkedFile& file) {
            const Kestrave::File::FileInfo* info = file.Info();
            return info == nullptr || m_classifier->QueueFile(path, FactsOf(*info));
        });
    m_classifier = std::make_unique<FileClassifier>(
        reporter, [this](const std::string& path) { return FindReader(path); },
        ExclusionPatterns());
}

LogBundle::~LogBundle()
{
    for (const char* name : kWorkFiles) {
        const std::string path = WorkFile(name);
        if (!path.empty() && Kestrave::File::GetFileType(path.c_str()) != 0)
            Kestrave::File::Delete(path.c_str());
    }
    if (!m_runFolder.empty())
        rmdir(m_runFolder.c_str());
    for (int slot : m_trackSlots)
        OutputFiles::Untrack(slot);
    m_classifier.reset();
    m_walker.reset();
    m_readers.clear();
}

std::string LogBundle::WorkFile(const char* name) const
{
    // Without a run folder the name alone would point into the working directory.
    if (m_runFolder.empty())
        return std::string();
    return JoinRunPath(m_runFolder, name);
}

bool LogBundle::Initialize()
{
    SetRootFolders();
    try {
        CreateReaders();
        // The readers list their files in the classifier's table, so each path is kept once.
        for (const std::unique_ptr<FileReaderBase>& reader : m_readers)
            reader->UseFileTable(m_classifier->Table());
    } catch (const std::bad_alloc&) {
        ReportOutOfMemory(*m_reporter, "LogBundle::Initialize");
        return false;
    }
    return true;
}

bool LogBundle::QueuePath(const std::string& path)
{
    // A path that does not fit the run's path buffers is refused rather than cut to another path.
    if (path.empty() || path.size() >= static_cast<size_t>(kPathSize))
        return false;
    char normalised[kPathSize];
    Kestrave::Path::ToForwardSlashes(path.c_str(), normalised, kPathSize);
    // A folder queued again (the launcher's databases name the default folders too) is not asked
    // about again once the walker holds all it would take from the answer.
    if (m_walker->FullScanSettled(normalised))
        return m_walker->QueuePath(normalised, 0);
    Kestrave::File::FileInfo info{};
    if (!Kestrave::File::GetPathInfo(normalised, &info))
        return m_walker->QueuePath(normalised, 0);
    if (info.type == Kestrave::File::kTypeFile)
        return m_classifier->QueueFile(normalised, FactsOf(info));
    return m_walker->QueuePath(normalised, 0, &info);
}

bool LogBundle::QueueArgument(const std::string& path)
{
    if (!QueuePath(path))
        return false;
    char normalised[kPathSize];
    Kestrave::Path::ToForwardSlashes(path.c_str(), normalised, kPathSize);
    std::string root = normalised;
    Kestrave::File::FileInfo info{};
    if (Kestrave::File::GetPathInfo(normalised, &info) && info.type == Kestrave::File::kTypeFile) {
        const size_t slash = root.rfind('/');
        root = slash == std::string::npos ? std::string() : root.substr(0, slash == 0 ? 1 : slash);
    }
    if (!root.empty())
        m_argumentRoots.push_back(root);
    return true;
}

FileReaderBase* LogBundle::FindReader(const std::string& path)
{
    for (const std::unique_ptr<FileReaderBase>& reader : m_readers) {
        boost::smatch results;
        if (reader->Match(path, results))
            return reader.get();
    }
    return nullptr;
}

void LogBundle::AddExecutable(const std::string& path)
{
    if (path.empty())
        return;
    char lowered[kPathSize];
    char normalised[kPathSize];
    Kestrave::String::Copy(lowered, path.c_str(), sizeof lowered);
    Kestrave::String::ToLower(lowered);
    Kestrave::Path::ToForwardSlashes(lowered, normalised, kPathSize);
    m_executables.push_back(normalised);
}

bool LogBundle::HasExecutable(const std::string& text) const
{
    for (const std::string& executable : m_executables)
        if (executable == text)
            return true;
    return false;
}

} // namespace Vellicor
