// Shared-memory object names: MD5 of the lower-cased path with '/' separators and the data size.
#include <cstdio>

// The name is an MD5 digest by definition (the same name in every process that maps the path).
#include "Packages/Util/MD5.h"
#include "System/Memory/SharedMemory.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Memory {

bool SharedMemoryName(const char* path, uint64_t size, char* out33)
{
    if (!path || !out33)
        return false;

    // At most 1023 characters of the path; letter case and the kind of separator do not matter.
    char lowered[1024];
    String::Copy(lowered, path, sizeof lowered);
    String::ToLower(lowered);
    char uniform[1024];
    Path::NormalizeSeparators(lowered, uniform, sizeof uniform);

    // Then the full decimal size.
    char text[1024 + 24];
    Path::ToForwardSlashes(uniform, text, 1024);
    size_t length = String::Length(text);
    std::snprintf(text + length, sizeof text - length, "%llu",
                  static_cast<unsigned long long>(size));

    uint8_t digest[Util::MD5::SIZE];
    Util::MD5::Compute(digest, text);
    return Util::MD5ToString(digest, out33, 33);
}

} // namespace Kestrave::Memory
