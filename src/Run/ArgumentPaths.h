// The folders and files named on the command line, taken as the shell meant them: a relative
// path names a place below the folder the program was started in, whatever folder the run works
// in afterwards (the Desktop).
#pragma once

#include <string>

namespace Vellicor::ArgumentPaths {

// Notes the current working directory as the folder relative arguments are taken against; called
// before anything changes the working directory.
void RememberStartingFolder();

// The argument as an absolute path: a relative one joined to the starting folder, "." parts and
// repeated separators dropped, and a path with ".." parts resolved by the file system (as the
// kernel resolves it). False, with the reason in *why, when there is no such file or folder, the
// path is longer than a run's paths may be, or a relative path meets an unknown starting folder.
bool Resolve(const std::string& argument, std::string* path, std::string* why);

} // namespace Vellicor::ArgumentPaths
