// Path extensions and the refused file-name characters.
#include <cstring>

#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Path {

// Searching only behind the last separator keeps a directory's dot out: "dir.d/file" has no
// extension. A leading dot counts, so ".profile" is all extension.
const char* FindExtensionAt(const char* path, int32_t offset)
{
    if (!path)
        return "";
    size_t length = String::Length(path);
    const char* last = FindLastSeparator(path, length);
    const char* start = last ? last + 1 : path;
    const char* dot = std::strrchr(start, '.');
    // The offset is left out here, as adding it would step past the terminator.
    if (!dot)
        return path + length;
    return dot + offset;
}

const char* FindExtension(const char* path)
{
    return FindExtensionAt(path, 0);
}

const char* GetExtension(const char* path)
{
    return FindExtensionAt(path, 1);
}

bool HasInvalidCharacters(const char* name)
{
    if (!name)
        return false;
    return std::strpbrk(name, "*/:<>|?\"") != nullptr;
}

} // namespace Kestrave::Path
