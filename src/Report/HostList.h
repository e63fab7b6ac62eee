// The hosts of the report's network table: each name with its group (1 the patch service, 2 the
// trackers, 3 download and delivery hosts, 4 the redirect service, 5 web media), and the port of
// each group's probe URL.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Vellicor {

constexpr int k_firstHostGroup = 1;
constexpr int k_lastHostGroup = 5;
// The largest host list file read, and the most hosts taken from it: a list is a few hundred
// names, and the network table looks each of them up.
constexpr size_t k_largestHostListFile = 1024 * 1024;
constexpr size_t k_mostListedHosts = 1024;

struct HostName
{
    std::string host;
    int group;
};

// The 110 built-in entries, in groups of 25, 6, 15, 15 and 49.
std::vector<HostName> BuiltInHostNames();
// Lines "group host"; blank lines, lines starting with '#' and lines that are not a group from 1
// to 5 followed by one name are skipped.
std::vector<HostName> ParseHostList(const std::string& text);
// The list file named by VELLICOR_HOST_LIST (its first k_mostListedHosts hosts), or the built-in
// list when the variable is unset or empty or the file is missing. A file that is refused (not a
// regular file, larger than k_largestHostListFile, unreadable) also gives the built-in list, and
// it and a list cut short each add one line to *warnings (optional).
std::vector<HostName> LoadHostNames(std::vector<std::string>* warnings = nullptr);
// "1119" for group 1, "3724" for group 2, "80" otherwise.
const char* HostGroupPort(int group);

} // namespace Vellicor
