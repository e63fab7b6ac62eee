// The last step of a collection run: the report, a version marker and the collected files of the
// archivable readers packed into one size-capped ZIP archive in the working directory. Files are
// taken in a fixed priority order and stored under short folder prefixes that stand for the root
// folders they came from. Progress lines go straight to standard output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "System/Time/Time.h"

namespace Vellicor {

class LogBundle;

// Prefix key -> root folder ('/' separators). A key that begins with '@' stands for the empty
// prefix.
using ArchivePrefixMap = std::map<std::string, std::string>;

// One file of the archive set with its modification time, read once when the set is built.
struct ArchiveFile
{
    std::string path;
    Kestrave::Time::Timestamp modificationTime;
};

// Paths containing ".db" or ".config" first; within a class the later modification time first;
// equal times in descending byte order.
bool ArchiveOrderLess(const ArchiveFile& a, const ArchiveFile& b);

class LogArchiver
{
public:
    static constexpr int64_t k_fileLimit = 5000000;
    static constexpr const char* k_reportEntry = "System.html";
    static constexpr const char* k_versionEntry = "VERSION";
    static constexpr const char* k_versionText = "Vellicor1.1.0.85";

    LogArchiver(const LogBundle& bundle, int64_t maxSize, const std::string& outputName);

    // The whole step; false only when the archive cannot be created.
    bool Run();

    // Adds root -> key; the key is the prefix, or the root's last component when the prefix is
    // empty, numbered "%s (%d)" when already taken.
    static void AddPrefix(ArchivePrefixMap& map, const std::string& root,
                          const std::string& prefix);
    // Each path with '/' separators into the set.
    static void AddFiles(std::vector<std::string>& set, const std::vector<std::string>& files);
    // The set without repeats, each file's time read once, in archive order.
    static std::vector<ArchiveFile> OrderFiles(const std::vector<std::string>& set);
    // The entry name of the path under the shortest matching prefix; false when no root holds it.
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
