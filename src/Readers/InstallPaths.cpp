// Install folders named in the launcher's databases: the lexical normalization and the check
// before they are queued or made roots.
#include "Readers/InstallPaths.h"

#include <utility>
#include <vector>

#include "Platform/Posix/PseudoFileSystem.h"

namespace Vellicor::System_Readers {

std::string NormalizeInstallPath(const std::string& path)
{
    std::vector<std::string> components;
    std::string component;
    // One extra round with the separator that ends the last component.
    for (size_t i = 0; i <= path.size(); ++i) {
        const char c = i < path.size() ? path[i] : '/';
        if (c != '/' && c != '\\') {
            component += c;
            continue;
        }
        if (component == "..") {
            if (!components.empty())
                components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        component.clear();
    }
    std::string normalized;
    for (const std::string& part : components)
        normalized += "/" + part;
    return normalized.empty() ? "/" : normalized;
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
