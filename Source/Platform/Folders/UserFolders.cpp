// The collector's per-user folders: the Desktop from the user-dirs file, the log (state) folder,
// the work folder inside application support and the applications folder of the system root.
#include "Platform/Folders/FolderText.h"
#include "Platform/Folders/Folders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "Platform/Posix/WholeIO.h"

namespace Platform::Folders {
namespace {

// An environment variable that names an absolute path, else null (the base-directory rules ignore
// relative values).
const char* AbsoluteEnvironment(const char* name)
{
    const char* value = getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

// A folder of the home: $<variable> when absolute, else home + fallback.
bool HomeRelative(const char* variable, const char* fallback, std::string* out)
{
    if (const char* value = AbsoluteEnvironment(variable)) {
        *out = value;
        return true;
    }
    char home[1024];
    if (!GetHomeFolder(home, sizeof home))
        return false;
    *out = System_Folders::Below(home, fallback);
    return true;
}

// The value of one XDG_DESKTOP_DIR line, or false when the line is not a valid assignment.
bool ParseDesktopLine(const std::string& line, const std::string& home, std::string* out)
{
    static const char kKey[] = "XDG_DESKTOP_DIR";
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line.compare(i, sizeof kKey - 1, kKey) != 0)
        return false;
    i = line.find_first_not_of(" \t", i + sizeof kKey - 1);
    if (i == std::string::npos || line[i] != '=')
        return false;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line[i] != '"')
        return false;
    ++i;
    std::string value;
    if (line.compare(i, 5, "$HOME") == 0 && (line[i + 5] == '/' || line[i + 5] == '"')) {
        if (home.empty())
            return false;
        // The rest begins with '/' or is empty: a home of "/" adds nothing before it.
        value = System_Folders::Below(home, "");
        i += 5;
    } else if (line[i] != '/') {
        return false;
    }
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            *out = value.empty() ? home : value;
            return !out->empty();
        }
        if (c == '\\' && i + 1 < line.size())
            c = line[++i];
        value += c;
    }
    return false; // no closing quote
}

} // namespace

bool DesktopFromUserDirs(const char* text, const char* home, char* out, size_t size)
{
    if (out && size)
        out[0] = '\0';
    if (!text)
        return false;
    std::istringstream lines{std::string(text)};
    std::string line;
    std::string found;
    const std::string homeText = home ? home : "";
    while (std::getline(lines, line)) {
        std::string value;
        if (ParseDesktopLine(line, homeText, &value))
            found = value;
    }
    return !found.empty() && System_Folders::StoreFolder(out, size, found);
}

bool GetDesktopFolder(char* out, size_t size)
{
    return GetDesktopFolder(out, size, nullptr);
}

bool GetDesktopFolder(char* out, size_t size, std::string* warning)
{
    if (out && size)
        out[0] = '\0';
    if (warning)
        warning->clear();
    char home[1024];
    const bool haveHome = GetHomeFolder(home, sizeof home);
    std::string config;
    if (HomeRelative("XDG_CONFIG_HOME", "/.config", &config)) {
        const std::string path = config + "/user-dirs.dirs";
        std::string text;
        std::string reason;
        const Posix::SmallFile read =
            Posix::ReadSmallFile(path.c_str(), k_largestUserDirsFile, &text, &reason);
        if (read == Posix::SmallFile::Read &&
            DesktopFromUserDirs(text.c_str(), haveHome ? home : "", out, size))
            return true;
        if (read == Posix::SmallFile::Refused && warning)
            *warning = "user-dirs file " + path + " not read (" + reason + ")";
    }
    if (!haveHome)
        return System_Folders::StoreFolder(out, size, "");
    return System_Folders::StoreFolder(out, size, System_Folders::Below(home, "/Desktop"));
}

bool GetLogFolder(char* out, size_t size)
{
    std::string folder;
    if (!HomeRelative("XDG_STATE_HOME", "/.local/state", &folder))
        return System_Folders::StoreFolder(out, size, "");
    return System_Folders::StoreFolder(out, size, folder);
}

bool GetWorkFolder(char* out, size_t size)
{
    char support[1024];
    if (!GetApplicationSupportFolder(support, sizeof support))
        return System_Folders::StoreFolder(out, size, "");
    return GetWorkFolderIn(support, out, size);
}

bool GetWorkFolderIn(const char* support, char* out, size_t size)
{
    return System_Folders::StoreFolder(out, size, std::string(support) + "/Vellicor");
}

bool GetApplicationsFolder(char* out, size_t size)
{
    return ResolveSystemPath("/Applications", out, size);
}

} // namespace Platform::Folders
