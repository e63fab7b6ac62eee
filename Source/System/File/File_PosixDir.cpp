// POSIX file layer: listing a folder. Entries go to the caller's callback in the file system's
// order, each marked as a folder or a file; links are followed unless the caller says not to, and
// entries that are neither (devices, sockets, pipes, dangling links) are left out.
// Each record also carries the entry's own type, the open folder's descriptor for relative
// look-ups, and the entry's information when the listing had to read it anyway.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "System/File/File.h"
#include "System/File/FileErrors.h"
#include "System/File/File_Posix.h"
#include "System/File/File_PosixInternal.h"
#include "System/File/LocalPath.h"

namespace Kestrave::File {
std::atomic<bool> s_hideListedTypes{false};
} // namespace Kestrave::File

namespace System_File {

using namespace Kestrave::File;

namespace {

// The open folder's entries, read in large blocks straight from the system: the C library's
// listing would also ask for the folder's status every time it opens one, which nothing here
// needs. The folder is closed on every way out.
class FolderReader
{
public:
    explicit FolderReader(int descriptor)
        : m_descriptor(descriptor), m_buffer(new char[kBufferSize])
    {}
    ~FolderReader() { close(m_descriptor); }
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    // The next entry; null at the end, and after a failed read, which ends the listing the same
    // way.
    const struct dirent64* Next()
    {
        if (m_position >= m_filled) {
            const ssize_t filled = getdents64(m_descriptor, m_buffer.get(), kBufferSize);
            if (filled <= 0)
                return nullptr;
            m_filled = static_cast<size_t>(filled);
            m_position = 0;
        }
        const auto* entry = reinterpret_cast<const struct dirent64*>(m_buffer.get() + m_position);
        m_position += entry->d_reclen;
        return entry;
    }

private:
    static constexpr size_t kBufferSize = 32768;
    int m_descriptor;
    std::unique_ptr<char[]> m_buffer;
    size_t m_filled = 0;
    size_t m_position = 0;
};

enum class EntryKind
{
    Skip,
    File,
    Directory,
    Failed,
};

// The entry's full path: the folder, a '/' unless the folder already ends in one, the name.
void JoinEntry(std::string& full, const LocalPath& folder, const char* name)
{
    full.assign(folder.Get(), folder.Length());
    if (full.empty() || full.back() != '/')
        full.push_back('/');
    full.append(name);
}

// What the listing learns of one entry beyond its kind.
struct Learned
{
    EntryType type = EntryType::unknown;
    bool hasInfo = false;
    FileInfo info{};
};

EntryKind ClassifyLink(const LocalPath& folder, const char* name, bool noFollowLinks,
                       std::string& full)
{
    if (noFollowLinks)
        return EntryKind::File;
    JoinEntry(full, folder, name);
    char* resolved = realpath(full.c_str(), nullptr);
    if (!resolved)
        return EntryKind::Skip;
    int32_t type = GetFileType(resolved);
    std::free(resolved);
    if (type == kTypeDirectory)
        return EntryKind::Directory;
    if (type == kTypeFile)
        return EntryKind::File;
    return EntryKind::Skip;
}

// The entry's own status for a file system that reports no types in its listing. A link is not
// followed here, so that it goes by the rules of a listed link: a dangling one is left out rather
// than ending the listing, and noFollowLinks keeps its meaning.
EntryKind ClassifyByStatus(int folderDescriptor, const struct dirent64* entry,
                           const LocalPath& folder, bool noFollowLinks, std::string& full,
                           Learned& learned)
{
    struct stat status;
    if (fstatat(folderDescriptor, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        JoinEntry(full, folder, entry->d_name);
        errno = error;
        return EntryKind::Failed;
    }
    if (S_ISLNK(status.st_mode)) {
        learned.type = EntryType::link;
        return ClassifyLink(folder, entry->d_name, noFollowLinks, full);
    }
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))
        return EntryKind::Skip;
    learned.type = S_ISDIR(status.st_mode) ? EntryType::directory : EntryType::file;
    FillPathInfo(&learned.info, status);
    learned.hasInfo = true;
    return S_ISDIR(status.st_mode) ? EntryKind::Directory : EntryKind::File;
}

EntryKind Classify(int folderDescriptor, const struct dirent64* entry, const LocalPath& folder,
                   bool noFollowLinks, std::string& full, Learned& learned)
{
    const unsigned type = s_hideListedTypes.load(std::memory_order_relaxed)
                              ? static_cast<unsigned>(DT_UNKNOWN)
                              : static_cast<unsigned>(entry->d_type);
    switch (type) {
    case DT_DIR:
        learned.type = EntryType::directory;
        return EntryKind::Directory;
    case DT_REG:
        learned.type = EntryType::file;
        return EntryKind::File;
    case DT_UNKNOWN:
        return ClassifyByStatus(folderDescriptor, entry, folder, noFollowLinks, full, learned);
    case DT_LNK:
        learned.type = EntryType::link;
        return ClassifyLink(folder, entry->d_name, noFollowLinks, full);
    default:
        return EntryKind::Skip;
    }
}

} // namespace

bool PosixProcessDirFast(StackedFileRef*, StackRequest* request)
{
    LocalPath folder(request->path);
    if (!folder.Get()) {
        SetCode(kErrorInvalid);
        return false;
    }
    const int folderDescriptor =
        open(folder.Get(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor < 0) {
        int error = errno;
        return FailCall(FileCall::transfer, error, "Posix ProcessDirFast (%d) - %s", error,
                        folder.Get());
    }
    FolderReader reader(folderDescriptor);
    bool noFollowLinks = request->mode != 0;
    std::string full;

    for (;;) {
        const struct dirent64* entry = reader.Next();
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        Learned learned;
        EntryKind kind = Classify(folderDescriptor, entry, folder, noFollowLinks, full, learned);
        if (kind == EntryKind::Failed) {
            int error = errno;
            return FailCall(FileCall::transfer, error, "Posix ProcessDirFast (%d) - %s", error,
                            full.c_str());
        }
        if (kind == EntryKind::Skip)
            continue;
        DirEntry record{folder.Get(), name, request->callbackParam, kind == EntryKind::Directory};
        record.type = learned.type;
        record.folderDescriptor = folderDescriptor;
        record.info = learned.hasInfo ? &learned.info : nullptr;
        if (!request->callback || !request->callback(&record))
            return false;
    }
    return true;
}

} // namespace System_File
