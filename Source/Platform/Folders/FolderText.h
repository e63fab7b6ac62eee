// Internal helper of the Folders layer: copies a folder path into a caller's buffer.
#pragma once

#include <cstddef>
#include <string>

namespace Platform::Folders::System_Folders {

// Stores the path without trailing separators (the root stays "/"); false, with an empty result,
// for a null or zero-size buffer, an empty path or one that does not fit.
bool StoreFolder(char* out, size_t size, const std::string& path);

} // namespace Platform::Folders::System_Folders
