// Per-user folders and system paths: environment lookups, the password entry and folder making.
#include "Platform/Folders/Folders.h"
#include "Platform/Folders/FolderText.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Posix/FixedText.h"
#include "Platform/Reasons/Reasons.h"

namespace Platform::Folders {
namespace {

const char* Environment(const char* name)
{
    const char* value = getenv(name);
    return value && *value ? value : nullptr;
}

// The user the program's folders are for: the effective user, or, for root running with the home
// of another user (as sudo keeping the environment does), that user.
uid_t FolderUser()
{
    uid_t user = geteuid();
    char home[1024];
    struct stat homeStatus;
    if (user == 0 && GetHomeFolder(home, sizeof home) && stat(home, &homeStatus) == 0)
        user = homeStatus.st_uid;
    return user;
}

// Makes the folder and its missing parents with mode 0700 for the user, who is given each folder
// made. An existing part that is a link is gone through only when the link's owner owns what it
// names or is root (as the kernel judges links in shared folders), so a link another user planted
// in a home never leads the folders into someone else's.
bool MakeFoldersFor(const std::string& p, uid_t user)
{
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i != p.size() && p[i] != '/')
            continue;
        const std::string prefix = p.substr(0, i);
        if (mkdir(prefix.c_str(), 0700) == 0) {
            if (user != geteuid() && chown(prefix.c_str(), user, static_cast<gid_t>(-1)) != 0) {
                const int error = errno;
                rmdir(prefix.c_str());
                return Reasons::Fail("cannot give the folder to its user:", prefix.c_str(), error);
            }
            continue;
        }
        if (errno != EEXIST)
            return Reasons::Fail("cannot make folder", prefix.c_str(), errno);
        struct stat link;
        struct stat target;
        if (lstat(prefix.c_str(), &link) != 0 || stat(prefix.c_str(), &target) != 0)
            return Reasons::Fail("cannot use folder", prefix.c_str(), errno);
        if (!S_ISDIR(target.st_mode))
            return Reasons::Fail("cannot make folder", prefix.c_str(), ENOTDIR);
        if (S_ISLNK(link.st_mode) && link.st_uid != 0 && link.st_uid != target.st_uid)
            return Reasons::Fail("a link to a folder of another user:", prefix.c_str(), 0);
    }
    return true;
}

} // namespace

bool GetHomeFolder(char* out, size_t size)
{
    // A relative HOME names no folder (it would be taken from wherever the program runs).
    const char* home = Environment("HOME");
    if (home && home[0] == '/')
        return System_Folders::StoreFolder(out, size, home);
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    const std::string user = "user " + std::to_string(getuid());
    const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || !found || !found->pw_dir || !*found->pw_dir) {
        System_Folders::StoreFolder(out, size, "");
        return Reasons::Fail("no home folder for", user.c_str(), error);
    }
    return System_Folders::StoreFolder(out, size, found->pw_dir);
}

bool GetTemporaryFolder(char* out, size_t size)
{
    const char* tmp = Environment("TMPDIR");
    return System_Folders::StoreFolder(out, size, tmp ? tmp : "/tmp");
}

bool MakeFolders(const char* path, unsigned mode)
{
    if (!path || !*path)
        return false;
    std::string p = path;
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '/') {
            std::string prefix = p.substr(0, i);
            if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
                return Reasons::Fail("cannot make folder", prefix.c_str(), errno);
        }
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return Reasons::Fail("cannot make folder", path, errno);
    return S_ISDIR(st.st_mode) || Reasons::Fail("cannot make folder", path, ENOTDIR);
}

bool GetApplicationSupportFolder(char* out, size_t size)
{
    std::string folder;
    const char* data = Environment("XDG_DATA_HOME");
    if (data && data[0] == '/') {
        folder = data;
    } else {
        char home[1024];
        if (!GetHomeFolder(home, sizeof home))
            return System_Folders::StoreFolder(out, size, "");
        // The home itself is never made.
        struct stat st;
        if (stat(home, &st) != 0 || !S_ISDIR(st.st_mode)) {
            Reasons::Fail("no home folder", home, errno);
            return System_Folders::StoreFolder(out, size, "");
        }
        folder = System_Folders::Below(home, "/.local/share");
    }
    if (!MakeFoldersFor(folder, FolderUser()))
        return System_Folders::StoreFolder(out, size, "");
    return System_Folders::StoreFolder(out, size, folder);
}

bool ResolveSystemPath(const char* fixedPath, char* out, size_t size)
{
    if (!fixedPath || fixedPath[0] != '/') {
        System_Folders::StoreFolder(out, size, "");
        return Reasons::Fail("not an absolute system path", fixedPath, 0);
    }
    const char* root = Environment("VELLICOR_SYSTEM_ROOT");
    std::string r = root ? root : "";
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return System_Folders::StoreFolder(out, size, r + fixedPath);
}

bool GetSharedDataFolder(char* out, size_t size)
{
    return ResolveSystemPath("/Users/Shared", out, size);
}

bool MakePrivateFolder(const char* path)
{
    if (!path || !*path)
        return false;
    if (mkdir(path, 0700) == 0)
        return true;
    if (errno != EEXIST)
        return Reasons::Fail("cannot make folder", path, errno);
    struct stat st;
    if (lstat(path, &st) != 0)
        return Reasons::Fail("cannot use folder", path, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return Reasons::Fail("not a private folder of this user:", path, 0);
    return true;
}

bool MakeUserFolder(const char* path)
{
    if (!path || !*path)
        return false;
    const uid_t user = FolderUser();
    char home[1024];
    if (!GetHomeFolder(home, sizeof home))
        home[0] = '\0';
    // Missing folders above it are made for the user alone too, but a missing home never.
    struct stat st;
    const std::string text = path;
    const std::string homeText = home;
    if (!homeText.empty() && text.rfind(homeText + "/", 0) == 0 && stat(home, &st) != 0)
        return Reasons::Fail("no home folder", home, errno);
    const std::string parent = text.substr(0, text.rfind('/'));
    if (!parent.empty() && !MakeFoldersFor(parent, user))
        return false;
    if (mkdir(path, 0700) == 0) {
        if (user != geteuid() && chown(path, user, static_cast<gid_t>(-1)) != 0) {
            const int error = errno;
            rmdir(path);
            return Reasons::Fail("cannot give the folder to its user:", path, error);
        }
        return true;
    }
    if (errno != EEXIST)
        return Reasons::Fail("cannot make folder", path, errno);
    if (lstat(path, &st) != 0)
        return Reasons::Fail("cannot use folder", path, errno);
    // The user's own link to a folder of the user's stands for that folder.
    if (S_ISLNK(st.st_mode) && st.st_uid == user && stat(path, &st) != 0)
        return Reasons::Fail("cannot use folder", path, errno);
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        return Reasons::Fail("cannot make folder", path, ENOTDIR);
    if (!S_ISDIR(st.st_mode) || st.st_uid != user)
        return Reasons::Fail("not a folder of this user:", path, 0);
    return true;
}

bool EnterUserFolder(const char* path)
{
    if (!path || !*path)
        return false;
    // Only the user's own link is followed (to a folder that must be the user's as well).
    struct stat link;
    const bool ownLink =
        lstat(path, &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid == FolderUser();
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (ownLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return Reasons::Fail("cannot enter folder", path, errno);
    // error stays 0 for a folder that is not the user's: there is no system error to name.
    int error = 0;
    bool entered = false;
    struct stat st;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode) && st.st_uid == FolderUser()) {
        entered = fchdir(fd) == 0;
        error = entered ? 0 : errno;
    }
    close(fd);
    if (entered)
        return true;
    if (error)
        Reasons::Fail("cannot enter folder", path, error);
    else
        Reasons::Fail("not a folder of this user:", path, 0);
    errno = error;
    return false;
}

bool GetUserTemporaryFolder(char* out, size_t size)
{
    char temp[1024];
    if (!GetTemporaryFolder(temp, sizeof temp))
        return System_Folders::StoreFolder(out, size, "");
    std::string folder = std::string(temp) + "/Kestrave-" + std::to_string(geteuid());
    if (!MakePrivateFolder(folder.c_str()))
        return System_Folders::StoreFolder(out, size, "");
    return System_Folders::StoreFolder(out, size, folder);
}

} // namespace Platform::Folders

namespace Platform::Folders::System_Folders {

std::string Below(const std::string& folder, const std::string& rest)
{
    std::string joined = folder;
    while (!joined.empty() && joined.back() == '/')
        joined.pop_back();
    return joined + rest;
}

bool StoreFolder(char* out, size_t size, const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (Posix::CopyText(out, size, p))
        return true;
    // An empty path is no answer, whose reason the caller has left; a long one is refused here.
    if (!p.empty() && out && size != 0)
        Reasons::Fail("cannot store", p.c_str(), ENAMETOOLONG);
    return false;
}

} // namespace Platform::Folders::System_Folders
