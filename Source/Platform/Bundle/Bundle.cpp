// The application bundle: executable lookup, bundle and application folders, Info.plist access.
#include "Platform/Bundle/Bundle.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Platform/Posix/FixedText.h"
#include "Platform/Reasons/Reasons.h"

namespace Platform::Bundle {
namespace {

// Stores the text; an empty one is no answer (nothing to explain), a long one is refused.
bool Put(char* out, size_t size, const std::string& text)
{
    if (Posix::CopyText(out, size, text))
        return true;
    // Only a text that was there and had a buffer to go to is reported as too long. An empty text,
    // a null out or a zero size fails without a reason, so a caller that stores "" and then calls
    // Fail records just its own reason.
    if (!text.empty() && out && size != 0)
        Reasons::Fail("cannot store", text.c_str(), ENAMETOOLONG);
    return false;
}

// A null path becomes an empty string. The loop stops at one character, so "///" shrinks to "/"
// and not to nothing, while "/Apps/X.app//" becomes "/Apps/X.app".
std::string WithoutTrailingSlashes(const char* path)
{
    std::string p = path ? path : "";
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

bool EndsWithNoCase(const std::string& text, const char* suffix)
{
    size_t n = strlen(suffix);
    // The strict comparison asks for at least one character before the suffix: a name that is just
    // ".app" does not count as a bundle.
    return text.size() > n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// 0 for a regular file, else the reason it is none.
int NotAFile(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes as one.
    if (stat(path.c_str(), &st) != 0)
        return errno;
    return S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

bool IsFile(const std::string& path)
{
    return NotAFile(path) == 0;
}

} // namespace

bool GetExecutablePath(char* out, size_t size)
{
    char buffer[4096];
    // readlink writes no terminator; the byte held back here is the one that buffer[n] fills
    // below.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        Put(out, size, "");
        return Reasons::Fail("cannot read the link", "/proc/self/exe", n < 0 ? errno : 0);
    }
    buffer[n] = '\0';
    return Put(out, size, buffer);
}

// Works on the text alone and never looks at the disk. "/Apps/X.app/Contents/MacOS/X" gives the
// folder "/Apps/X.app/Contents/MacOS", then the bundle "/Apps/X.app", whose last part "X.app"
// passes the suffix test.
bool FindEnclosingBundle(const char* executablePath, char* out, size_t size)
{
    std::string exe = executablePath ? executablePath : "";
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos || slash + 1 >= exe.size())
        return Put(out, size, "");
    std::string folder = exe.substr(0, slash);
    const char* tail = "/Contents/MacOS";
    size_t n = strlen(tail);
    // A folder no longer than the tail has no bundle name in front of it; the test also keeps the
    // subtraction from wrapping below zero.
    if (folder.size() <= n || folder.compare(folder.size() - n, n, tail) != 0)
        return Put(out, size, "");
    std::string bundle = folder.substr(0, folder.size() - n);
    size_t last = bundle.rfind('/');
    std::string name = last == std::string::npos ? bundle : bundle.substr(last + 1);
    if (!EndsWithNoCase(name, ".app"))
        return Put(out, size, "");
    return Put(out, size, bundle);
}

bool BundlePathForExecutable(const char* executablePath, char* out, size_t size)
{
    if (FindEnclosingBundle(executablePath, out, size))
        return true;
    // A bundle path too long for out also arrives here, but the executable's folder is 15
    // characters longer still, so the call fails all the same.
    std::string exe = executablePath ? executablePath : "";
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return Put(out, size, "");
    // For "/tool" the part before the slash is empty, which Put would take as no answer, hence the
    // explicit root.
    return Put(out, size, slash == 0 ? std::string("/") : exe.substr(0, slash));
}

bool GetMainBundlePath(char* out, size_t size)
{
    char exe[4096];
    if (!GetExecutablePath(exe, sizeof exe))
        return Put(out, size, "");
    return BundlePathForExecutable(exe, out, size);
}

bool ApplicationDirectoryForBundle(const char* bundlePath, char* out, size_t size)
{
    std::string bundle = WithoutTrailingSlashes(bundlePath);
    if (bundle.empty())
        return Put(out, size, "");
    // The root already ends in '/'; the last line would turn it into "//".
    if (bundle == "/")
        return Put(out, size, bundle);
    if (EndsWithNoCase(bundle, ".app")) {
        size_t slash = bundle.rfind('/');
        // A relative "X.app" is held by the current folder, which has no name here.
        if (slash == std::string::npos)
            return Put(out, size, "");
        // Keeping the slash gives the promised ending: "/Apps/X.app" yields "/Apps/".
        return Put(out, size, bundle.substr(0, slash + 1));
    }
    return Put(out, size, bundle + "/");
}

bool GetApplicationDirectory(char* out, size_t size)
{
    // The bundle path gets its own buffer because it can be longer than the answer: "/Apps/X.app"
    // needs more room than "/Apps/".
    char bundle[4096];
    if (!GetMainBundlePath(bundle, sizeof bundle))
        return Put(out, size, "");
    return ApplicationDirectoryForBundle(bundle, out, size);
}

bool GetInfoPlistPath(const char* bundlePath, char* out, size_t size)
{
    std::string bundle = WithoutTrailingSlashes(bundlePath);
    if (bundle.empty())
        return Put(out, size, "");
    for (const char* name : {"/Contents/Info.plist", "/Info.plist"}) {
        std::string candidate = bundle + name;
        // The first list found decides. If its path does not fit in out, the call fails and does
        // not go on to the second name.
        if (IsFile(candidate))
            return Put(out, size, candidate);
    }
    Put(out, size, "");
    return Reasons::Fail("no information list in", bundle.c_str(), ENOENT);
}

bool ReadInfoPlist(const char* bundlePath, PropertyList::Value* out)
{
    char path[4096];
    return GetInfoPlistPath(bundlePath, path, sizeof path) && PropertyList::ReadFile(path, out);
}

bool GetBundleExecutable(const char* bundlePath, char* out, size_t size)
{
    std::string bundle = WithoutTrailingSlashes(bundlePath);
    PropertyList::Value info;
    // Only Contents/Info.plist is consulted, without the fallback of GetInfoPlistPath, since the
    // executable is looked up below Contents as well.
    std::string list = bundle + "/Contents/Info.plist";
    if (bundle.empty())
        return Put(out, size, "");
    if (const int error = NotAFile(list)) {
        Put(out, size, "");
        return Reasons::Fail("cannot read", list.c_str(), error);
    }
    if (!PropertyList::ReadFile(list.c_str(), &info))
        return Put(out, size, "");
    const char* name = info.FindString("CFBundleExecutable");
    // The name is appended to the MacOS folder, so a slash, "." or ".." is refused: "../Other"
    // would lead out of that folder.
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        Put(out, size, "");
        return Reasons::Fail("no usable CFBundleExecutable in", list.c_str(), 0);
    }
    std::string exe = bundle + "/Contents/MacOS/" + name;
    // This checks for a regular file only; execute permission is not tested.
    if (const int error = NotAFile(exe)) {
        Put(out, size, "");
        return Reasons::Fail("no executable", exe.c_str(), error);
    }
    return Put(out, size, exe);
}

} // namespace Platform::Bundle
