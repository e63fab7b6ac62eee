// The launcher's database files as the readers take them: read whole when they are regular files
// of a size that fits their format, skipped otherwise.
#pragma once

#include <cstddef>
#include <string>

#include "MessageReporter.h"

namespace Vellicor::System_Readers {

// The file's bytes into *out; false when it is not read: missing, not a regular file, unreadable
// (all as before: no bytes, nothing said), or larger than `largest`, which sends the warning
// "<tooLarge> (<size> bytes): <path>".
bool ReadDatabaseFile(const std::string& path, size_t largest, const char* tooLarge,
                      MessageReporter& reporter, std::string* out);

} // namespace Vellicor::System_Readers
