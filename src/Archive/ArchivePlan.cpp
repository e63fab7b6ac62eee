// What goes into the archive and under which names: the prefix map, the file set and its order,
// the entry names and the archive's own name.
#include <algorithm>

#include "LogArchiver.h"
#include "System/File/File.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Vellicor {
namespace {

bool IsPriorityPath(std::string_view path)
{
    return path.find(".db") != std::string_view::npos ||
           path.find(".config") != std::string_view::npos;
}

size_t PrefixLength(const std::string& key)
{
    return !key.empty() && key[0] == '@' ? 0 : key.size();
}

} // namespace

bool ArchiveOrderLess(const ArchiveFile& a, const ArchiveFile& b)
{
    const bool priorityA = IsPriorityPath(a.path);
    const bool priorityB = IsPriorityPath(b.path);
    if (priorityA != priorityB)
        return priorityA;
    if (a.modificationTime != b.modificationTime)
        return a.modificationTime > b.modificationTime;
    return b.path < a.path;
}

std::string LogArchiver::SetForm(const std::string& path)
{
    char buffer[kSetPathSize];
    Kestrave::Path::ToForwardSlashes(path.c_str(), buffer, sizeof buffer);
    return buffer;
}

bool LogArchiver::IsInSetForm(std::string_view path)
{
    return path.size() < kSetPathSize &&
           path.find_first_of(std::string_view("\\\0", 2)) == std::string_view::npos;
}

void LogArchiver::AddPrefix(ArchivePrefixMap& map, const std::string& root,
                            const std::string& prefix)
{
    std::string key = prefix;
    if (key.empty()) {
        const size_t last = root.find_last_of("/\\");
        key = last == std::string::npos ? root : root.substr(last + 1);
    }
    if (map.count(key) != 0) {
        for (int number = 1;; ++number) {
            const std::string numbered = key + " (" + std::to_string(number) + ")";
            if (map.count(numbered) == 0) {
                key = numbered;
                break;
            }
        }
    }
    map.emplace(key, SetForm(root));
}

void LogArchiver::AddFiles(std::vector<std::string>& set, const std::vector<std::string>& files)
{
    for (const std::string& path : files)
        set.push_back(SetForm(path));
}

std::vector<ArchiveFile> LogArchiver::OrderFiles(const std::vector<std::string>& set)
{
    std::vector<ArchiveFile> files;
    files.reserve(set.size());
    for (const std::string& path : set)
        files.push_back({path});
    return OrderFiles(std::move(files));
}

std::vector<ArchiveFile> LogArchiver::OrderFiles(std::vector<ArchiveFile> files)
{
    // Equal paths side by side, the one that carries its size first.
    std::sort(files.begin(), files.end(), [](const ArchiveFile& a, const ArchiveFile& b) {
        if (a.path != b.path)
            return a.path < b.path;
        return a.size >= 0 && b.size < 0;
    });
    files.erase(
        std::unique(files.begin(), files.end(),
                    [](const ArchiveFile& a, const ArchiveFile& b) { return a.path == b.path; }),
        files.end());

    // The time of a file that the walk did not look at, read once.
    for (ArchiveFile& file : files) {
        if (file.size < 0) {
            Kestrave::File::FileInfo info{};
            const std::string path(file.path);
            file.modificationTime =
                Kestrave::File::GetPathInfo(path.c_str(), &info) ? info.modificationTime : 0;
        }
    }
    // The priority class first, each path looked at once, then each class in place: the paths
    // are unique by now, so the time-and-path order is total and sorting the classes apart gives
    // the order ArchiveOrderLess gives the whole set, without a second copy of the set.
    const auto laterFirst = [](const ArchiveFile& a, const ArchiveFile& b) {
        if (a.modificationTime != b.modificationTime)
            return a.modificationTime > b.modificationTime;
        return b.path < a.path;
    };
    const auto others = std::partition(files.begin(), files.end(), [](const ArchiveFile& file) {
        return IsPriorityPath(file.path);
    });
    std::sort(files.begin(), others, laterFirst);
    std::sort(others, files.end(), laterFirst);
    return files;
}

const ArchivePrefixMap::value_type* LogArchiver::FindEntryPrefix(const ArchivePrefixMap& map,
                                                                 std::string_view path)
{
    const ArchivePrefixMap::value_type* best = nullptr;
    for (const auto& entry : map) {
        // The root holds the path when the path goes on below it ("/a/Logs" does not hold
        // "/a/Logs2/x.log").
        const std::string& root = entry.second;
        if (path.compare(0, root.size(), root) != 0 ||
            (path.size() > root.size() && !root.empty() && root.back() != '/' &&
             path[root.size()] != '/'))
            continue;
        if (best == nullptr || PrefixLength(entry.first) < PrefixLength(best->first))
            best = &entry;
    }
    return best;
}

bool LogArchiver::MakeEntryName(const ArchivePrefixMap& map, const std::string& path,
                                std::string* entryName)
{
    const ArchivePrefixMap::value_type* best = FindEntryPrefix(map, path);
    if (best == nullptr)
        return false;
    const std::string prefix = PrefixLength(best->first) == 0 ? std::string() : best->first;
    char buffer[1025];
    // A name that does not fit is left empty, so that the entry is left out rather than cut.
    const bool fits = Kestrave::Path::Join(buffer, sizeof buffer, prefix.c_str(),
                                           path.c_str() + best->second.size());
    entryName->assign(buffer);
    return fits;
}

std::string LogArchiver::MakeArchiveName(const Kestrave::Time::Calendar& calendar)
{
    char name[256];
    Kestrave::String::Format(name, "KestraveLogs-%.4d-%.2d-%.2d.%.2d%.2d%.2d.zip", calendar.year,
                             calendar.month, calendar.day, calendar.hour, calendar.minute,
                             calendar.second);
    return name;
}

} // namespace Vellicor
