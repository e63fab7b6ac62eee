// Internal helpers of the Folders layer: folder paths joined and copied into a caller's buffer.
#pragma once

#include <cstddef>
#include <string>

namespace Platform::Folders::System_Folders {

// Stores the path without trailing separators (the root stays "/"); false, with an empty result,
// for a null or zero-size buffer, an empty path or one that does not fit.
bool StoreFolder(char* out, size_t size, const std::string& path);

// The folder joined with a path that begins with '/', without a doubled separator (a home of "/"
// and "/Desktop" give "/Desktop").
std::string Below(const std::string& folder, const std::string& rest);

} // namespace Platform::Folders::System_Folders
