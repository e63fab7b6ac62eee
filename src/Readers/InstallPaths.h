// Install folders named in the launcher's databases: which of them the run may search and use as
// roots, and in which form.
#pragma once

#include <string>

namespace Vellicor::System_Readers {

// The lexical form of a path: '\\' read as '/', repeated separators and "." components dropped,
// ".." taking away the component before it (at the root it stays there), no separator at the
// end. Nothing on disk is looked at, so links are not followed.
std::string NormalizeInstallPath(const std::string& path);

// True for an absolute folder whose normalized form is not the file-system root; that form goes
// to `normalized`. An empty or relative path (a folder of another system, or nothing) and any
// spelling of "/" ("/.", "//./", "/a/../..") would match every process line and every archived
// path as a root, and a scan of "/" would search the whole machine.
bool UsableInstallPath(const std::string& path, std::string* normalized);

} // namespace Vellicor::System_Readers
