// Facts about the running operating system: kernel release numbers, the machine architecture, the
// product name and build, and whether the machine is 64-bit.
//
// The product name and build come from "/System/Library/CoreServices/SystemVersion.plist" under
// $VELLICOR_SYSTEM_ROOT when that file exists (ProductName, ProductBuildVersion), else from the
// os-release file (PRETTY_NAME, VERSION_ID).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Platform::SystemInfo {

// The first three numbers of the kernel release (uname); missing ones are 0. False when uname
// fails or the release does not start with a number.
bool GetKernelVersion(int32_t* major, int32_t* minor, int32_t* patch);
// The same on a release text such as "6.1.0-18-amd64".
bool ParseReleaseNumbers(const char* release, int32_t* major, int32_t* minor, int32_t* patch);

// The machine architecture name of uname ("x86_64", "aarch64", ...).
bool GetMachineArchitecture(char* out, size_t size);

// Product name and build into the two buffers (either may be null); false when no source could be
// read. A source without one of the values leaves that buffer "".
bool GetProductInfo(char* name, size_t nameSize, char* build, size_t buildSize);
// Picks PRETTY_NAME and VERSION_ID out of os-release text (shell-style quoting undone).
bool ParseOsRelease(const char* text, char* name, size_t nameSize, char* build, size_t buildSize);

// x86: the processor's long-mode flag; elsewhere: an architecture name ending in "64".
bool Is64BitMachine();

} // namespace Platform::SystemInfo
