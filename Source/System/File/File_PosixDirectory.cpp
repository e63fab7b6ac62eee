// POSIX file layer: making folders, one or a whole chain, optionally shared by every user.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "System/File/FileErrors.h"
#include "System/File/File_Posix.h"
#include "System/File/File_PosixInternal.h"
#include "System/File/LocalPath.h"
#include "System/String/Path.h"

namespace Kestrave::File {

void GiveToLoginUser(const char* path)
{
    if (geteuid() != 0)
        return;
    char login[256];
    if (getlogin_r(login, sizeof(login)) != 0)
        return;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwnam_r(login, &entry, buffer, sizeof(buffer), &found) != 0 || !found)
        return;
    if (lchown(path, found->pw_uid, static_cast<gid_t>(-1)) != 0)
        return;
}

bool MakeOneDirectory(const char* path, bool shared)
{
    struct stat status;
    if (stat(path, &status) == 0)
        return S_ISDIR(status.st_mode);
    if (mkdir(path, 0777) != 0) {
        // Another thread or process may have made it meanwhile.
        return errno == EEXIST && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
    }
    // A shared folder gets its mode set after it is made, never through the process umask
    // (which every other thread would share meanwhile). The sticky bit keeps users from
    // replacing each other's files.
    if (shared)
        chmod(path, 01777);
    GiveToLoginUser(path);
    return true;
}

} // namespace Kestrave::File

namespace System_File {

using namespace Kestrave::File;

namespace {
constexpr size_t kPrefixMax = 1024;
} // namespace

bool PosixCreateDirectory(StackedFileRef*, StackRequest* request)
{
    LocalPath path(request->path);
    if (!path.Get()) {
        SetCode(kErrorInvalid);
        return false;
    }
    bool shared = request->clearUmask;
    if (!request->recursive)
        return MakeOneDirectory(path.Get(), shared);
    if (path.Length() == 0)
        return true;

    // Every prefix that ends with a '/' (for /a/b/d: /, /a/ and /a/b/), then the whole path.
    const char* text = path.Get();
    std::string prefix;
    for (size_t i = 0; i < path.Length(); ++i) {
        if (text[i] != '/')
            continue;
        if (i + 1 >= kPrefixMax)
            return Kestrave::Path::FailTooLong("CreateDirectory", text, path.Length(),
                                               kPrefixMax - 1);
        prefix.assign(text, i + 1);
        if (!MakeOneDirectory(prefix.c_str(), shared)) {
            SetCode(kErrorInvalid);
            return false;
        }
    }
    if (path.Length() >= kPrefixMax)
        return Kestrave::Path::FailTooLong("CreateDirectory", text, path.Length(), kPrefixMax - 1);
    if (!MakeOneDirectory(text, shared)) {
        SetCode(kErrorInvalid);
        return false;
    }
    return true;
}

} // namespace System_File
