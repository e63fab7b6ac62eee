// Install folders named in the launcher's databases: which of them the run may search and use as
// roots, and in which form.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

namespace Vellicor::System_Readers {

// The lexical form of a path: '\\' read as '/', repeated separators and "." components dropped,
// ".." taking away the component before it (at the root it stays there), no separator at the
// end. Nothing on disk is looked at, so links are not followed.
std::string NormalizeInstallPath(const std::string& path);

// True for an absolute folder whose normalized form is not the file-system root and does not lie
// on a pseudo file system; that form goes to `normalized`. An empty or relative path (a folder of
// another system, or nothing) and any spelling of "/" ("/.", "//./", "/a/../..") would match every
// process line and every archived path as a root, and a scan of "/" would search the whole
// machine; so would a scan of /proc, through the root folder of every process. On false *why
// (optional) gets "not an absolute folder" or "on a pseudo file system (<type>)".
bool UsableInstallPath(const std::string& path, std::string* normalized,
                       std::string* why = nullptr);

// The most install folders one database adds to a run: a launcher knows a handful of games, and
// every folder is searched and matched against every process line and archived path.
constexpr size_t k_mostInstallFolders = 4096;

// The install folders one database has added so far: each folder is taken once, and at most
// k_mostInstallFolders of them. A path that repeats a folder already taken, or comes when there is
// no more room, costs no look at the disk.
class InstallFolders
{
public:
    enum class Use
    {
        New,     // a folder taken now: the caller queues it
        Known,   // a folder taken before
        NoRoom,  // a folder not taken, with no room left: counted, dropped
        Refused, // not usable (see UsableInstallPath): *why says why
    };

    // Decides about one path of the database; *folder gets its normalized form.
    Use Consider(const std::string& path, std::string* folder, std::string* why);
    // True when the folder (taken) is to be made a root: not made one yet.
    bool TakeRoot(const std::string& folder) { return m_roots.insert(folder).second; }
    // How many paths were dropped for want of room.
    size_t Dropped() const { return m_dropped; }

private:
    std::unordered_set<std::string> m_taken;
    std::unordered_set<std::string> m_roots;
    size_t m_dropped = 0;
};

} // namespace Vellicor::System_Readers
