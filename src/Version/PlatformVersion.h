// The collector's version questions to the platform: the version numbers of an executable or
// application bundle from its information list, its product code, the running operating system's
// version text and whether the processor is 64-bit.
#pragma once

#include <cstdint>
#include <string>

#include "Shared/Version/Quad.h"

namespace Vellicor {

// The four numbers of the information list of the bundle or executable at the path: the
// "KestraveFileVersion" text when it reads as four numbers, else the "CFBundleVersion" text when at
// least its first number reads (the numbers not read are 0). False when the path has no
// information list, neither key gives a version, or the path does not fit a path buffer.
bool GetBundleVersion(const char* path, int32_t* version);

// The bundle version as a Quad, stored as read; false (the Quad unchanged) for a null Quad, an
// empty path or a path without a version. The product version is the same number.
bool GetFileVersion(const std::string& path, Quad* out);
bool GetProductVersion(const std::string& path, Quad* out);

// The product code of an executable or bundle: from the product-code table by file name and
// version, else the text in parentheses of its "CFBundleGetInfoString" when that holds no digit.
// False for a path that does not exist (code untouched) and when neither step finds a code.
bool GetProductCode(const std::string& path, std::string* code);

// "Linux %d.%d.%d" with the kernel's release numbers (0 for each when there are none).
std::string GetOSVersionString();

// True when the processor runs 64-bit code.
bool IsProcessor64Bit();

} // namespace Vellicor
