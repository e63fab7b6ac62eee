// Install folders named in the launcher's databases: the check before they are queued or made
// roots.
#include "Readers/InstallPaths.h"

namespace Vellicor::System_Readers {

bool IsUsableInstallPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    // The run reads '\\' as '/', so separators of either kind alone name the root.
    return path.find_first_not_of("/\\") != std::string::npos;
}

} // namespace Vellicor::System_Readers
