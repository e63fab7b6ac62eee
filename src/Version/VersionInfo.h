// The information list behind the version questions, read once and asked several things: the
// version numbers and the product code of an executable or bundle come from the same list, so the
// report's version cells look it up once per file.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Bundle/BundleInfo.h"
#include "Shared/Version/Quad.h"

namespace Vellicor {

// The information list of the bundle or executable at the path, looked up under the path with '/'
// separators. False for an empty path, one that does not fit a path buffer, or a path without a
// list.
bool ReadVersionInfo(const char* path, Platform::Bundle::InfoDictionary* info);

// The four numbers of the list, as GetBundleVersion reads them; false (version untouched) when
// neither key gives a version.
bool VersionFromInfo(const Platform::Bundle::InfoDictionary& info, int32_t* version);

// What the version cells show of one path.
struct VersionFacts
{
    bool hasVersion = false;
    Quad version; // the file version, which is also the product version
    bool hasCode = false;
    std::string code;
};

// GetFileVersion and GetProductCode of the path from one look at its information list. A caller
// that already knows the path exists (a file the walk found) passes knownToExist and saves the
// existence check of the product code.
VersionFacts ReadVersionFacts(const std::string& path, bool knownToExist);

} // namespace Vellicor
