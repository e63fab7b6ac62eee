// Install folders named in the launcher's databases: the lexical normalization and the check
// before they are queued or made roots.
#include "Readers/InstallPaths.h"

#include <utility>
#include <vector>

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

bool UsableInstallPath(const std::string& path, std::string* normalized)
{
    if (path.empty() || path[0] != '/')
        return false;
    std::string form = NormalizeInstallPath(path);
    if (form == "/")
        return false;
    *normalized = std::move(form);
    return true;
}

} // namespace Vellicor::System_Readers
