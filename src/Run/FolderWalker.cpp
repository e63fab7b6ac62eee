// Folder walker: the queue rules, the scan loop and the per-entry decisions.
#include "FolderWalker.h"

#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "PatternMatch.h"
#include "Platform/Posix/PseudoFileSystem.h"
#include "PrintableText.h"
#include "System/File/File.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Vellicor {
namespace {

// Anything below a folder named Interface; the Interface folder itself is still scanned.
const boost::regex g_refusedFolder = CompilePattern(".*/Interface/.*");
// At least two levels below a folder named RVC.
const boost::regex g_ignoredFolder = CompilePattern(".*/RVC/.*/.*");

// The names may stand anywhere in the path, including a parent folder: "/home/a/Astravex/logs"
// matches as well as "/home/a/Astravex". The static is compiled at the first call and shared
// afterwards.
const boost::regex& KnownFolderPattern()
{
    static const boost::regex pattern = CompilePattern(".*(Astravex|Morthane|Varnhold).*");
    return pattern;
}

// One byte more than the longest path, for the terminating NUL.
constexpr size_t kPathSize = FolderWalker::kLongestPath + 1;

// param is the walker that Scan passed to ProcessDirFast, which brings the plain function call
// back to the object.
bool DirEntryCallback(Kestrave::File::DirEntry* entry)
{
    return static_cast<FolderWalker*>(entry->param)->OnDirEntry(entry);
}

} // namespace

// Keeps pointers to the walker, the entry and the path buffer and copies none of them, so the
// object is usable only while OnDirEntry handles that entry.
WalkedFile::WalkedFile(const FolderWalker& walker, const Kestrave::File::DirEntry& entry,
                       const char* path)
    : m_walker(&walker), m_entry(&entry), m_path(path), m_info{}
{}

// Reads the status at the first call and remembers the outcome, failure included. Later calls
// repeat the same answer without another system call, and the skip message is sent once.
const Kestrave::File::FileInfo* WalkedFile::Info() const
{
    if (!m_asked) {
        m_asked = true;
        m_readable = Kestrave::File::GetEntryInfo(m_entry, &m_info) && m_info.regular;
        if (!m_readable)
            m_walker->ReportNotRegular(m_path);
    }
    return m_readable ? &m_info : nullptr;
}

// Returns true, meaning skip the entry, when a symbolic link and its target have different owners:
// a link of uid 1000 to a file of uid 0 is refused and recorded. A link whose target cannot be
// read is not refused here; for a non-directory entry, the regular-file test in OnDirEntry deals
// with it.
bool FolderWalker::RefuseForeignLink(const Kestrave::File::DirEntry& entry, const char* path,
                                     const char* kind)
{
    // The listing already says these are not links, so the common case costs no system call.
    // Entries of unknown type go on to be examined.
    if (entry.type == Kestrave::File::EntryType::file ||
        entry.type == Kestrave::File::EntryType::directory)
        return false;
    // With an open folder the bare name is looked up relative to its descriptor; otherwise the
    // full path is used with AT_FDCWD.
    const int folder = entry.folderDescriptor;
    const char* name = folder >= 0 ? entry.name : path;
    const int at = folder >= 0 ? folder : AT_FDCWD;
    struct stat link;
    struct stat target;
    // The order matters: the first call looks at the link itself, the second follows it, and the
    // owners are compared only once both structures are filled.
    if (fstatat(at, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        fstatat(at, name, &target, 0) != 0 || link.st_uid == target.st_uid)
        return false;
    char text[kPathSize];
    // readlinkat does not terminate its text, so one byte is kept for the NUL. A failure returns
    // -1 and leaves the text empty.
    const ssize_t length = readlinkat(at, name, text, sizeof(text) - 1);
    text[length > 0 ? length : 0] = '\0';
    m_reporter->SendFormat(Info, "processing %s %s: skipped, a link of uid %u to %s of uid %u",
                           kind, PrintableText(path).c_str(), static_cast<unsigned>(link.st_uid),
                           PrintableText(text).c_str(), static_cast<unsigned>(target.st_uid));
    m_refusedLinks.push_back(RefusedLink{path, text});
    return true;
}

void FolderWalker::ReportNotRegular(const char* path) const
{
    m_reporter->SendFormat(Info, "processing file %s: skipped, not a regular file",
                           PrintableText(path).c_str());
}

FolderWalker::FolderWalker(MessageReporter& reporter, QueuePathFunction callback)
    : m_reporter(&reporter), QueuePathCallback(std::move(callback))
{}

// Places a path in one of four lists, pending or done for a known-only or a full scan. A full
// request upgrades a known-only entry, while a known-only request never downgrades a full one.
// False is returned only for an empty or refused path; the other outcomes, including "nothing to
// do", are true.
bool FolderWalker::QueuePath(const std::string& path, int knownOnly,
                             const Kestrave::File::FileInfo* folderInfo)
{
    if (path.empty())
        return false;
    if (MatchWhole(g_refusedFolder, path, m_reporter))
        return false;
    // Reported as success although nothing is queued: "/x/RVC/a" is still scanned, "/x/RVC/a/b" is
    // not.
    if (MatchWhole(g_ignoredFolder, path, m_reporter))
        return true;
    if (m_doneFull.Contains(path))
        return true;
    // Stored before the pending test, so that a path already waiting for its full scan still gains
    // its identity. FullScanSettled relies on this.
    if (knownOnly == 0 && folderInfo != nullptr &&
        folderInfo->type == Kestrave::File::kTypeDirectory)
        m_queuedIdentity[path] = {folderInfo->device, folderInfo->inode};
    if (m_pendingFull.Contains(path))
        return true;
    // The earlier scan only looked for known folders, so a full request moves the path back to
    // pending and it is listed a second time.
    if (m_doneKnown.Contains(path)) {
        if (knownOnly == 0) {
            m_doneKnown.Remove(path);
            m_pendingFull.Append(path);
        }
        return true;
    }
    if (m_pendingKnown.Contains(path)) {
        if (knownOnly == 0) {
            m_pendingKnown.Remove(path);
            m_pendingFull.Append(path);
        }
        return true;
    }
    if (knownOnly != 0)
        m_pendingKnown.Append(path);
    else
        m_pendingFull.Append(path);
    return true;
}

// Tells whether another full request could add nothing: the scan is done, or it is pending with
// its identity known. A pending path without an identity is not settled, because a later request
// may still supply one.
bool FolderWalker::FullScanSettled(const std::string& path) const
{
    return m_doneFull.Contains(path) ||
           (m_pendingFull.Contains(path) && m_queuedIdentity.count(path) != 0);
}

bool FolderWalker::HasWork() const
{
    return !m_pendingKnown.Empty() || !m_pendingFull.Empty();
}

// Empties the known-only queue before the full one. Each full scan may queue its parent as
// known-only, and scanning that parent may queue more full scans, hence the outer loop. Its
// condition needs to test only the known-only list, since the inner loop has just emptied the
// other. Paths are taken from the end, so newly found subfolders come before older entries.
bool FolderWalker::ProcessQueue()
{
    do {
        while (!m_pendingKnown.Empty()) {
            std::string path = m_pendingKnown.TakeLast();
            ScanKnownOnly(path);
            m_doneKnown.Append(path);
        }
        while (!m_pendingFull.Empty()) {
            std::string path = m_pendingFull.TakeLast();
            if (!SameFolderScanned(path)) {
                if (!QueueParent(path))
                    return false;
                ScanFull(path);
            }
            // A folder skipped as a duplicate is recorded too, so queueing that name again does
            // nothing.
            m_doneFull.Append(path);
        }
    } while (!m_pendingKnown.Empty());
    return true;
}

// Recognises a folder by device and inode instead of by name, so that one reached through several
// links is fully scanned once. An identity stored at queueing is used up here; without one the
// folder is looked up now.
bool FolderWalker::SameFolderScanned(const std::string& path)
{
    std::pair<uint64_t, uint64_t> identity;
    auto queued = m_queuedIdentity.find(path);
    if (queued != m_queuedIdentity.end()) {
        identity = queued->second;
        m_queuedIdentity.erase(queued);
    } else {
        struct stat status;
        if (stat(path.c_str(), &status) != 0)
            return false; // nothing to list; the scan finds nothing
        identity = {status.st_dev, status.st_ino};
    }
    // The first name to arrive keeps the entry. If "/b" is a link to "/a" and both give device 8
    // and inode 42, "/a" is added and scanned, then "/b" finds it and is skipped with a message
    // naming "/a".
    auto [it, added] = m_fullScanned.emplace(identity, path);
    if (added)
        return false;
    m_reporter->SendFormat(Info, "processing directory %s: skipped, already scanned as %s",
                           PrintableText(path).c_str(), PrintableText(it->second).c_str());
    return true;
}

bool FolderWalker::ScanKnownOnly(const std::string& path)
{
    return Scan(path, 1);
}

bool FolderWalker::ScanFull(const std::string& path)
{
    return Scan(path, 0);
}

// Sets the mode and the known-folder result as members, which OnDirEntry reads for each entry.
// Scans therefore must not nest; OnDirEntry keeps to this by queueing subfolders instead of
// scanning them.
bool FolderWalker::Scan(const std::string& path, int knownOnly)
{
    bKnownKestraveFoldersOnly = knownOnly;
    char folder[kPathSize];
    Kestrave::Path::ToForwardSlashes(path.c_str(), folder, sizeof(folder));
    // The kernel's pseudo file systems are never entered, whichever path or link leads there:
    // /proc alone leads through every process's root folder back into the whole machine.
    if (const char* pseudo = Platform::Posix::PseudoFileSystemOf(folder)) {
        // The set limits the warning to one per folder, even when it is scanned first as
        // known-only and later in full.
        if (m_refusedPseudo.insert(folder).second)
            m_reporter->SendFormat(Warning,
                                   "processing directory %s: skipped, on a pseudo file system (%s)",
                                   PrintableText(folder).c_str(), pseudo);
        return true;
    }
    // The known-folder test looks at the scanned folder, the same for every entry.
    m_scanNamesGame =
        knownOnly != 0 && MatchWhole(KnownFolderPattern(), std::string(folder), m_reporter);
    Kestrave::File::ProcessDirFast(folder, this, &DirEntryCallback, false);
    return true;
}

// Queues the folder above for a known-only scan, which brings in siblings: after
// "/home/a/Astravex/logs", the parent matches the known names and its other subfolders get full
// scans. Known-only scans do not call this, so they do not climb further themselves.
bool FolderWalker::QueueParent(const std::string& path)
{
    char parent[kPathSize];
    Kestrave::String::Copy(parent, path.c_str(), sizeof(parent));
    const char* slash = Kestrave::String::FindLastChar(parent, '/', sizeof(parent));
    // A name without a slash, or one directly below the root such as "/logs", has no parent worth
    // queueing, and that is not an error.
    if (slash == nullptr || slash == parent)
        return true;
    // Cuts at the last slash: in "/a/b" the offset is 2, leaving "/a".
    parent[slash - parent] = '\0';
    return QueuePath(parent, 1);
}

// Decides on one entry, cheapest checks first: the name, the joined length, link ownership, the
// scan mode, and then folder or file. Skipped entries return true, so a skip does not look like a
// failure; false comes only from a missing or failing callback.
bool FolderWalker::OnDirEntry(Kestrave::File::DirEntry* entry)
{
    const char* folder = entry->directory ? entry->directory : "";
    const char* name = entry->name ? entry->name : "";
    const char* kind = entry->isDirectory ? "directory" : "file";

    // A '\\' is an ordinary character of a Linux name; turned into '/' it would name another path.
    if (std::strchr(name, '\\') != nullptr) {
        m_reporter->SendFormat(Info, "processing %s %s/%s: skipped, name contains '\\'", kind,
                               PrintableText(folder).c_str(), PrintableText(name).c_str());
        return true;
    }
    char joined[kPathSize];
    if (!Kestrave::Path::Join(joined, sizeof(joined), folder, name)) {
        // The reason comes first: the path itself may fill the message. The walk's end counts
        // them in a warning.
        ++m_longPathsLeftOut;
        m_reporter->SendFormat(Info, "processing %s: skipped, path longer than %zu bytes: %s/%s",
                               kind, kPathSize - 1, PrintableText(folder).c_str(),
                               PrintableText(name).c_str());
        return true;
    }
    char path[kPathSize];
    Kestrave::Path::ToForwardSlashes(joined, path, sizeof(path));

    if (RefuseForeignLink(*entry, path, kind))
        return true;

    // The known-folder test concerned the folder being scanned, not this entry. Below a matching
    // folder each directory is queued for a full scan; files are rejected in this mode whatever
    // their folder.
    if (bKnownKestraveFoldersOnly == 1) {
        if (entry->isDirectory && m_scanNamesGame)
            QueuePath(path, 0);
        else if (entry->isDirectory)
            m_reporter->SendFormat(Info,
                                   "processing %s %s: rejected bKnownKestraveFoldersOnly && "
                                   "!regex_match",
                                   kind, PrintableText(path).c_str());
        else
            m_reporter->SendFormat(Info,
                                   "processing %s %s: rejected bKnownKestraveFoldersOnly && !isDir",
                                   kind, PrintableText(path).c_str());
        return true;
    }

    if (entry->isDirectory) {
        // The result is ignored on purpose: a subfolder the queue rules refuse must not fail the
        // listing of its parent.
        QueuePath(path, 0);
        return true;
    }
    // A plain file of the listing is known to be one; anything else (a link, an entry of a file
    // system that reports no types) is looked at now: followed links may lead to FIFOs or
    // devices, which must never be opened. The status read here goes along with the file.
    WalkedFile file(*this, *entry, path);
    if (entry->type != Kestrave::File::EntryType::file && file.Info() == nullptr)
        return true;
    if (!QueuePathCallback) {
        m_reporter->SendFormat(Warning, "NO QueuePathCallback unable to queue %s",
                               PrintableText(path).c_str());
        return false;
    }
    // A plain file has not had its status read yet; the callback can ask for it through the
    // WalkedFile. That object lives on this stack frame, so the callback must not keep a reference
    // to it.
    return QueuePathCallback(path, file);
}

} // namespace Vellicor
