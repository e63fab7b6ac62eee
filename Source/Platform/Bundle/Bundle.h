// The application bundle: where the running program lives and what a bundle folder holds.
//
// The executable is found through the procfs link of the running process. An executable at
// "<X>.app/Contents/MacOS/<name>" belongs to the bundle "<X>.app", and the folder holding that
// bundle is the application directory. Any other executable is its own bundle in the sense of this
// layer: its folder stands for both the bundle and the application directory, so that "Errors/" and
// "Logs/" land beside it. A bundle's information list is Contents/Info.plist, else Info.plist.
#pragma once

#include <cstddef>

#include "Platform/PropertyList/PropertyList.h"

namespace Platform::Bundle {

// The running program's executable, links resolved.
bool GetExecutablePath(char* out, size_t size);

// The "<X>.app" folder of an executable at "<X>.app/Contents/MacOS/<name>"; false otherwise.
bool FindEnclosingBundle(const char* executablePath, char* out, size_t size);

// The bundle of an executable: the enclosing "<X>.app", else the executable's folder (no trailing
// '/').
bool BundlePathForExecutable(const char* executablePath, char* out, size_t size);

// The running program's bundle (see above).
bool GetMainBundlePath(char* out, size_t size);

// The folder that holds a bundle, ending in '/': the parent of a folder named "<X>.app", else the
// bundle folder itself (a plain executable's folder).
bool ApplicationDirectoryForBundle(const char* bundlePath, char* out, size_t size);

// The running program's application directory, ending in '/'.
bool GetApplicationDirectory(char* out, size_t size);

// The existing information list of a bundle: Contents/Info.plist, else Info.plist.
bool GetInfoPlistPath(const char* bundlePath, char* out, size_t size);

// Reads the bundle's information list; false when it has none or it cannot be parsed.
bool ReadInfoPlist(const char* bundlePath, PropertyList::Value* out);

// The bundle's executable: Contents/MacOS/ plus CFBundleExecutable of its information list (a
// plain file name). False when the list, the key or the file is missing.
bool GetBundleExecutable(const char* bundlePath, char* out, size_t size);

} // namespace Platform::Bundle
