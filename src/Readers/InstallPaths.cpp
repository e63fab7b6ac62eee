// Install folders named in the launcher's databases: the lexical normalization and the check
// before they are queued or made roots.
#include "Readers/InstallPaths.h"

#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Posix/PseudoFileSystem.h"

namespace Vellicor::System_Readers {

namespace {

// Whether the path is in its normal form already, as most paths of a database are: absolute,
// with no '\\', no empty, "." or ".." component and no separator at the end.
bool AlreadyNormal(std::string_view text)
{
    const auto endsWith = [&](std::string_view end) {
        return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
    };
    return text.size() > 1 && text[0] == '/' && text.back() != '/' &&
           text.find('\\') == std::string_view::npos && text.find("//") == std::string_view::npos &&
           text.find("/./") == std::string_view::npos &&
           text.find("/../") == std::string_view::npos && !endsWith("/.") && !endsWith("/..");
}

} // namespace

std::string NormalizeInstallPath(const std::string& path)
{
    const std::string_view text(path);
    if (AlreadyNormal(text))
        return path;
    std::vector<std::string_view> components;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view component = text.substr(start, end - start);
        start = end + 1;
        if (component == "..") {
            if (!components.empty())
                components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
    }
    if (components.empty())
        return "/";
    std::string normalized;
    normalized.reserve(path.size() + 1);
    for (std::string_view part : components)
        normalized.append("/").append(part);
    return normalized;
}

namespace {

// The lexical half of UsableInstallPath: an absolute path whose normalized form is not "/".
bool AbsoluteFolder(const std::string& path, std::string* normalized, std::string* why)
{
    *normalized = path.empty() || path[0] != '/' ? "/" : NormalizeInstallPath(path);
    if (*normalized != "/")
        return true;
    if (why)
        *why = "not an absolute folder";
    return false;
}

// The half that looks at the disk: a folder on a pseudo file system.
bool OrdinaryFileSystem(const std::string& folder, std::string* why)
{
    const char* pseudo = Platform::Posix::PseudoFileSystemOf(folder.c_str());
    if (pseudo == nullptr)
        return true;
    if (why)
        *why = std::string("on a pseudo file system (") + pseudo + ")";
    return false;
}

} // namespace

bool UsableInstallPath(const std::string& path, std::string* normalized, std::string* why)
{
    std::string form;
    if (!AbsoluteFolder(path, &form, why) || !OrdinaryFileSystem(form, why))
        return false;
    *normalized = std::move(form);
    return true;
}

InstallFolders::Use InstallFolders::Consider(const std::string& path, std::string* folder,
                                             std::string* why)
{
    if (!AbsoluteFolder(path, folder, why))
        return Use::Refused;
    if (m_taken.count(*folder) != 0)
        return Use::Known;
    if (m_taken.size() >= k_mostInstallFolders) {
        ++m_dropped;
        return Use::NoRoom;
    }
    if (!OrdinaryFileSystem(*folder, why))
        return Use::Refused;
    m_taken.insert(*folder);
    return Use::New;
}

} // namespace Vellicor::System_Readers
