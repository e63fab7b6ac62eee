// Exclusive creation, unique and numbered names, publishing without replacing, and the run's
// unfinished files.
#include "OutputFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Platform/Durable/Durable.h"

namespace Vellicor::OutputFiles {
namespace {

// Names tried before giving up: random ones, then numbered ones.
constexpr int kUniqueTries = 100;
constexpr int kNumberedTries = 10000;
constexpr size_t kRandomCharacters = 10;

// A tracked file or folder: its state, what it is, then its absolute path.
struct TrackedFile
{
    enum : int
    {
        k_free,
        k_filling,
        k_tracked,
    };
    std::atomic<int> state{k_free};
    bool folder = false;
    char path[4096];
};

TrackedFile g_tracked[16];

// The publication of the run's archive. The name is written only while no rename is under way
// (k_idle); after a rename that succeeded it is never written again, so a reader that finds the
// file there under that name reads a whole name.
struct PublishedFile
{
    enum : int
    {
        k_idle,
        k_renaming,
        k_published,
    };
    std::atomic<int> state{k_idle};
    dev_t device = 0;
    ino_t inode = 0;
    char path[4096];
};

PublishedFile g_published;

// The path as seen from the working directory of this moment, made absolute.
std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char folder[4096];
    if (getcwd(folder, sizeof folder) == nullptr)
        return path;
    return std::string(folder) + "/" + path;
}

int TrackPath(const std::string& path, bool folder)
{
    const std::string absolute = Absolute(path);
    if (absolute.size() >= sizeof g_tracked[0].path)
        return -1;
    for (int slot = 0; slot < static_cast<int>(std::size(g_tracked)); ++slot) {
        int expected = TrackedFile::k_free;
        if (!g_tracked[slot].state.compare_exchange_strong(expected, TrackedFile::k_filling))
            continue;
        g_tracked[slot].folder = folder;
        std::memcpy(g_tracked[slot].path, absolute.c_str(), absolute.size() + 1);
        g_tracked[slot].state.store(TrackedFile::k_tracked, std::memory_order_release);
        return slot;
    }
    return -1;
}

std::string RandomCharacters()
{
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[kRandomCharacters];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy yet: the process, the clock and a counter still differ from run to run.
        static std::atomic<unsigned> counter{0};
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        unsigned long long mix = (static_cast<unsigned long long>(getpid()) << 32) ^
                                 static_cast<unsigned long long>(now.tv_nsec) ^
                                 (static_cast<unsigned long long>(now.tv_sec) << 20) ^
                                 (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
        for (unsigned char& byte : bytes) {
            mix ^= mix >> 29;
            mix *= 0xBF58476D1CE4E5B9ull;
            byte = static_cast<unsigned char>(mix >> 56);
        }
    }
    std::string text;
    for (unsigned char byte : bytes)
        text += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return text;
}

// Renames without replacing; where the file system cannot do that, links the new name (which
// fails on an existing one) and removes the old.
bool RenameNoReplace(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    if (link(from, to) != 0)
        return false;
    unlink(from);
    return true;
}

} // namespace

int CreateExclusive(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    int fd;
    do
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, k_fileMode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int CreateUnique(const std::string& stem, const std::string& suffix, std::string* path)
{
    for (int attempt = 0; attempt < kUniqueTries; ++attempt) {
        const std::string name = stem + RandomCharacters() + suffix;
        const int fd = CreateExclusive(name.c_str());
        if (fd >= 0) {
            if (path != nullptr)
                *path = name;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

std::string NumberedName(const std::string& name, int number)
{
    const size_t slash = name.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string::npos || dot <= start)
        dot = name.size();
    return name.substr(0, dot) + " (" + std::to_string(number) + ")" + name.substr(dot);
}

bool Publish(const std::string& temporary, const std::string& name, std::string* taken)
{
    g_published.state.store(PublishedFile::k_idle, std::memory_order_release);
    struct stat file;
    if (lstat(temporary.c_str(), &file) != 0)
        return false;
    g_published.device = file.st_dev;
    g_published.inode = file.st_ino;
    for (int number = 0; number <= kNumberedTries; ++number) {
        const std::string candidate = number == 0 ? name : NumberedName(name, number);
        const std::string absolute = Absolute(candidate);
        const bool noted = absolute.size() < sizeof g_published.path;
        if (noted) {
            std::memcpy(g_published.path, absolute.c_str(), absolute.size() + 1);
            g_published.state.store(PublishedFile::k_renaming, std::memory_order_release);
        }
        if (RenameNoReplace(temporary.c_str(), candidate.c_str())) {
            // The name is durable before the run reports it; where the folder cannot be synced
            // that error is the answer, and the name is taken back.
            if (!Platform::Durable::SyncFolderOf(candidate.c_str())) {
                const int error = errno;
                unlink(candidate.c_str());
                g_published.state.store(PublishedFile::k_idle, std::memory_order_release);
                errno = error;
                return false;
            }
            if (noted)
                g_published.state.store(PublishedFile::k_published, std::memory_order_release);
            if (taken != nullptr)
                *taken = candidate;
            return true;
        }
        const int error = errno;
        g_published.state.store(PublishedFile::k_idle, std::memory_order_release);
        if (error != EEXIST) {
            errno = error;
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

bool CreateUniqueFolder(const std::string& stem, std::string* path)
{
    for (int attempt = 0; attempt < kUniqueTries; ++attempt) {
        const std::string name = stem + RandomCharacters();
        if (mkdir(name.c_str(), 0700) == 0) {
            if (path != nullptr)
                *path = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

int Track(const std::string& path)
{
    return TrackPath(path, false);
}

int TrackFolder(const std::string& path)
{
    return TrackPath(path, true);
}

void Untrack(int slot)
{
    if (slot >= 0 && slot < static_cast<int>(std::size(g_tracked)))
        g_tracked[slot].state.store(TrackedFile::k_free, std::memory_order_release);
}

void RemoveTracked()
{
    for (TrackedFile& file : g_tracked)
        if (file.state.load(std::memory_order_acquire) == TrackedFile::k_tracked && !file.folder)
            unlink(file.path);
    for (TrackedFile& file : g_tracked)
        if (file.state.load(std::memory_order_acquire) == TrackedFile::k_tracked && file.folder)
            rmdir(file.path);
}

const char* Published()
{
    const int state = g_published.state.load(std::memory_order_acquire);
    if (state == PublishedFile::k_published)
        return g_published.path;
    // Interrupted around the rename: the name counts only when it holds the very file.
    struct stat st;
    if (state == PublishedFile::k_renaming && lstat(g_published.path, &st) == 0 &&
        st.st_dev == g_published.device && st.st_ino == g_published.inode)
        return g_published.path;
    return nullptr;
}

} // namespace Vellicor::OutputFiles
