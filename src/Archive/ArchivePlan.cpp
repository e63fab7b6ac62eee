// What goes into the archive and under which names: the prefix map, the file set and its order,
// the entry names and the archive's own name.
#include <algorithm>

#include "LogArchiver.h"
#include "System/File/File.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Vellicor {
namespace {

bool IsPriorityPath(const std::string& path)
{
    return path.find(".db") != std::string::npos || path.find(".config") != std::string::npos;
}

std::string ForwardSlashes(const std::string& path)
{
    char buffer[1024];
    Kestrave::Path::ToForwardSlashes(path.c_str(), buffer, sizeof buffer);
    return buffer;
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
    map.emplace(key, ForwardSlashes(root));
}

void LogArchiver::AddFiles(std::vector<std::string>& set, const std::vector<std::string>& files)
{
    for (const std::string& path : files)
        set.push_back(ForwardSlashes(path));
}

std::vector<ArchiveFile> LogArchiver::OrderFiles(const std::vector<std::string>& set)
{
    std::vector<std::string> paths = set;
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

    std::vector<ArchiveFile> files;
    files.reserve(paths.size());
    for (std::string& path : paths) {
        Kestrave::File::FileInfo info{};
        const Kestrave::Time::Timestamp time =
            Kestrave::File::GetPathInfo(path.c_str(), &info) ? info.modificationTime : 0;
        files.push_back({std::move(path), time});
    }
    std::sort(files.begin(), files.end(), ArchiveOrderLess);
    return files;
}

bool LogArchiver::MakeEntryName(const ArchivePrefixMap& map, const std::string& path,
                                std::string* entryName)
{
    const ArchivePrefixMap::value_type* best = nullptr;
    for (const auto& entry : map) {
        if (path.compare(0, entry.second.size(), entry.second) != 0)
            continue;
        if (best == nullptr || PrefixLength(entry.first) < PrefixLength(best->first))
            best = &entry;
    }
    if (best == nullptr)
        return false;
    const std::string prefix = PrefixLength(best->first) == 0 ? std::string() : best->first;
    char buffer[1025];
    Kestrave::Path::Join(buffer, sizeof buffer, prefix.c_str(), path.c_str() + best->second.size());
    entryName->assign(buffer);
    return true;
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
