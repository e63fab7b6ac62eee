// The last step of a collection run: the report, a version marker and the collected files of the
// archivable readers packed into one size-capped ZIP archive in the working directory. Files are
// taken in a fixed priority order and stored under short folder prefixes that stand for the root
// folders they came from. Progress lines go straight to standard output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "System/Time/Time.h"

namespace Vellicor {

class LogBundle;

// Prefix key -> root folder ('/' separators). A key that begins with '@' stands for the empty
// prefix.
using ArchivePrefixMap = std::map<std::string, std::string>;

// One file of the archive set: its path with '/' separators (a view of the set it was ordered
// from, which must outlive it), its modification time and its size (-1: the size is read when
// the file is stored). The walk's information, where the set carries it, is used as it stands.
struct ArchiveFile
{
    std::string_view path;
    Kestrave::Time::Timestamp modificationTime = 0;
    int64_t size = -1;
};

// Paths containing ".db" or ".config" first; within a class the later modification time first;
// equal times in descending byte order.
bool ArchiveOrderLess(const ArchiveFile& a, const ArchiveFile& b);

class LogArchiver
{
public:
    static constexpr size_t kSetPathSize = 1024;
    static constexpr int64_t k_fileLimit = 5000000;
    static constexpr const char* k_reportEntry = "System.html";
    static constexpr const char* k_versionEntry = "VERSION";
    static constexpr const char* k_versionText = "Vellicor1.1.0.85";

    LogArchiver(const LogBundle& bundle, int64_t maxSize, const std::string& outputName);

    // The whole step; false when the archive cannot be created, a write into it failed or a file
    // could not be read for want of descriptors (the archive is then removed).
    bool Run();

    // Adds root -> key; the key is the prefix, or the root's last component when the prefix is
    // empty, numbered "%s (%d)" when already taken.
    static void AddPrefix(ArchivePrefixMap& map, const std::string& root,
                          const std::string& prefix);
    // The path as the set keeps it: '\\' turned into '/', cut to 1023 bytes.
    static std::string SetForm(const std::string& path);
    // Whether SetForm leaves the path as it is.
    static bool IsInSetForm(std::string_view path);
    // Each path with '/' separators into the set.
    static void AddFiles(std::vector<std::string>& set, const std::vector<std::string>& files);
    // The set without repeats, each file's time read once, in archive order.
    static std::vector<ArchiveFile> OrderFiles(const std::vector<std::string>& set);
    // The files without repeats (of equal paths one that carries its size is kept) in archive
    // order; the time of a file without a size is read once.
    static std::vector<ArchiveFile> OrderFiles(std::vector<ArchiveFile> files);
    // The map's entry of the shortest prefix whose root holds the path (the path is the root or
    // lies below it); null when none does.
    static const ArchivePrefixMap::value_type* FindEntryPrefix(const ArchivePrefixMap& map,
                                                               std::string_view path);
    // The entry name of the path under the shortest matching prefix; false when no root holds it
    // or the name does not fit in 1024 bytes (the name is then empty).
    static bool MakeEntryName(const ArchivePrefixMap& map, const std::string& path,
                              std::string* entryName);
    // "KestraveLogs-%.4d-%.2d-%.2d.%.2d%.2d%.2d.zip" of the calendar.
    static std::string MakeArchiveName(const Kestrave::Time::Calendar& calendar);

private:
    const LogBundle* m_bundle;
    int64_t m_maxSize;
    std::string m_outputName;
};

} // namespace Vellicor
