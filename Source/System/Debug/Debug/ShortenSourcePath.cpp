// Source paths of assertion lines: forward slashes, and the registered source prefix removed.
#include <strings.h>

#include <cstring>

#include "System/Debug/Debug/AssertHandler.h"
#include "System/String/SourcePrefix.h"
#include "System/String/String.h"

namespace Kestrave::Debug {

// Turns a source path into a short form with forward slashes. The path is first normalised into a
// local buffer, at most 511 characters, and copied out whole as the result for when no registered
// prefix matches.
char* ShortenSourcePath(const char* path, char* out, uint32_t outSize)
{
    if (out == nullptr || outSize == 0)
        return out;

    char work[512];
    size_t length = 0;
    if (path != nullptr) {
        for (; path[length] != '\0' && length < sizeof work - 1; ++length)
            work[length] = path[length] == '\\' ? '/' : path[length];
    }
    work[length] = '\0';
    String::Copy(out, work, outSize);

    for (const char* prefix = Path::NextSourcePrefix(nullptr); prefix != nullptr;
         prefix = Path::NextSourcePrefix(prefix)) {
        size_t prefixLength = strlen(prefix);
        // Case is ignored and the first matching prefix wins: with "/src/", "\Src\a\b.cpp" becomes
        // "a/b.cpp".
        if (strncasecmp(work, prefix, prefixLength) == 0) {
            String::Copy(out, work + prefixLength, outSize);
            break;
        }
    }
    return out;
}

} // namespace Kestrave::Debug
