// Install folders named in the launcher's databases: which of them the run may search and use as
// roots.
#pragma once

#include <string>

namespace Vellicor::System_Readers {

// An absolute folder other than the file-system root. An empty or relative path (a folder of
// another system, or nothing) and "/" would match every process line and every archived path as
// a root, and a scan of "/" would search the whole machine.
bool IsUsableInstallPath(const std::string& path);

} // namespace Vellicor::System_Readers
