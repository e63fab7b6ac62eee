// Small readers of the kernel's text files (procfs, sysfs) shared by the system-facts layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Platform::SystemInfo {

// Reads a whole small file (at most maxBytes); false when it cannot be read.
bool ReadTextFile(const char* path, std::string* out, size_t maxBytes = 1u << 20);

// The file's first line without its line end and surrounding blanks; false when empty or too long.
bool ReadFirstLine(const char* path, char* out, size_t size);

// The file's first line as a decimal number; false when it is not one.
bool ReadNumber(const char* path, int64_t* out);

} // namespace Platform::SystemInfo
