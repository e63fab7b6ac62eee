// Folder walker of a collection run: keeps the folders still to be listed, lists them with the
// core directory enumeration and hands every regular file it finds to QueuePathCallback. The
// listing's entry types tell plain files from links, so a plain file costs no status query until
// the callback asks for its information; a link is looked at once, to leave out links to FIFOs,
// devices and other non-files.
//
// A full scan queues every subfolder for a full scan, passes every file on and queues its parent
// for a known-folders-only scan; a known-folders-only scan passes no files and queues subfolders
// (in full) only when the scanned folder's own path names one of the games. A folder on one of
// the kernel's pseudo file systems (proc, sysfs and the like) is never listed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MessageReporter.h"
#include "PathList.h"
#include "System/File/FileTypes.h"

namespace Vellicor {

class FolderWalker;

// A regular file handed on by the walk, valid while the callback runs.
class WalkedFile
{
public:
    // The file's information (links followed), read at most once: one status query relative to
    // the open folder, none when the listing or the walk's link check already read it. Null when
    // it can no longer be read or is no longer a regular file; the walk then reports the file as
    // skipped, the way it reports any entry that is not a regular file.
    const Kestrave::File::FileInfo* Info() const;

private:
    friend class FolderWalker;
    WalkedFile(const FolderWalker& walker, const Kestrave::File::DirEntry& entry, const char* path);

    const FolderWalker* m_walker;
    const Kestrave::File::DirEntry* m_entry;
    const char* m_path;
    mutable bool m_asked = false;
    mutable bool m_readable = false;
    mutable Kestrave::File::FileInfo m_info;
};

// A link the walk did not follow: its path and what it names.
struct RefusedLink
{
    std::string path;
    std::string target;
};

class FolderWalker
{
public:
    using QueuePathFunction = std::function<bool(const std::string& path, const WalkedFile& file)>;
    // The longest path, in bytes, that a walk takes; longer ones are left out.
    static constexpr size_t kLongestPath = 1023;

    FolderWalker(MessageReporter& reporter, QueuePathFunction callback);

    // Queues a folder for a full scan (knownOnly 0) or a known-folders-only scan (1). A caller
    // that has just read the folder's information passes it: its device and inode then stand for
    // the folder when the full scan checks for a folder already scanned, instead of a second
    // status query.
    bool QueuePath(const std::string& path, int knownOnly,
                   const Kestrave::File::FileInfo* folderInfo = nullptr);
    // True when the folder has been scanned in full, or waits for a full scan with its device and
    // inode already known: queueing it again for a full scan takes nothing from its information,
    // so a caller can leave out the status query it would make first.
    bool FullScanSettled(const std::string& path) const;
    bool HasWork() const;
    // Runs scans until no work is left; false when a parent could not be queued.
    bool ProcessQueue();
    bool ScanKnownOnly(const std::string& path);
    bool ScanFull(const std::string& path);
    bool QueueParent(const std::string& path);
    // The per-entry callback of a scan; false stops the enumeration of the folder.
    bool OnDirEntry(Kestrave::File::DirEntry* entry);

    const std::vector<std::string>& PendingKnown() const { return m_pendingKnown.Items(); }
    const std::vector<std::string>& DoneKnown() const { return m_doneKnown.Items(); }
    const std::vector<std::string>& PendingFull() const { return m_pendingFull.Items(); }
    const std::vector<std::string>& DoneFull() const { return m_doneFull.Items(); }
    // The links met that were not followed, in the order met.
    const std::vector<RefusedLink>& RefusedLinks() const { return m_refusedLinks; }
    // How many entries were left out because their paths do not fit the run's path buffers.
    size_t LongPathsLeftOut() const { return m_longPathsLeftOut; }

private:
    friend class WalkedFile;
    bool Scan(const std::string& path, int knownOnly);
    void ReportNotRegular(const char* path) const;
    // True when the entry is a link whose owner does not own what it leads to: such a link is
    // not followed (a link in a shared folder may name another user's files), but recorded and
    // reported with its target.
    bool RefuseForeignLink(const Kestrave::File::DirEntry& entry, const char* path,
                           const char* kind);
    // True when the folder behind the path (device and inode) was already scanned in full under
    // some path; otherwise it is recorded as scanned now.
    bool SameFolderScanned(const std::string& path);

    MessageReporter* m_reporter;

public:
    QueuePathFunction QueuePathCallback;

private:
    PathList m_pendingKnown;
    PathList m_doneKnown;
    PathList m_pendingFull;
    PathList m_doneFull;
    int bKnownKestraveFoldersOnly = 0;
    // Whether the folder of the known-folders-only scan in progress names a game.
    bool m_scanNamesGame = false;
    // Folders scanned in full, by device and inode, with the path first used for each.
    std::map<std::pair<uint64_t, uint64_t>, std::string> m_fullScanned;
    // Device and inode of folders queued for a full scan with their information, by path.
    std::map<std::string, std::pair<uint64_t, uint64_t>> m_queuedIdentity;
    // Folders refused for lying on a pseudo file system, each reported once.
    std::set<std::string> m_refusedPseudo;
    std::vector<RefusedLink> m_refusedLinks;
    size_t m_longPathsLeftOut = 0;
};

} // namespace Vellicor
