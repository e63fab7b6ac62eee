// Source-path prefix pool: learning prefixes from source file paths and walking them in order.
#include "System/String/SourcePrefix.h"

#include <atomic>
#include <cstring>
#include <strings.h>

// A registration makes its path absolute with the file API: the one file-system call of paths.
#include "System/File/File.h"

namespace Kestrave::Path {

namespace {

constexpr size_t kPoolSize = 1024;
constexpr size_t kRelativeMax = 256;
constexpr int32_t kAbsoluteMax = 256;

char s_Pool[kPoolSize];
// Bytes in use. Registrations happen at start-up on one thread; the release store publishes a
// prefix's bytes before readers see it.
std::atomic<size_t> s_Used{0};

void TurnSeparators(char* text)
{
    for (; *text; ++text)
        if (*text == '\\')
            *text = '/';
}

} // namespace

void RegisterSourcePrefix(const char* relativePath, const char* fullPath)
{
    if (!fullPath)
        return;
    size_t used = s_Used.load(std::memory_order_relaxed);
    if (used + std::strlen(fullPath) + 1 > kPoolSize)
        return;

    const char* relativeSource = relativePath ? relativePath : "";
    size_t relativeLength = std::strlen(relativeSource);
    if (relativeLength >= kRelativeMax)
        return; // a cut name could match the wrong ending
    char relative[kRelativeMax];
    std::memcpy(relative, relativeSource, relativeLength + 1);
    TurnSeparators(relative);

    char absolute[kAbsoluteMax];
    if (!Kestrave::File::MakeAbsolutePath(fullPath, absolute, kAbsoluteMax, false))
        return;
    TurnSeparators(absolute);

    size_t absoluteLength = std::strlen(absolute);
    if (absoluteLength < relativeLength)
        return;
    size_t prefixLength = absoluteLength - relativeLength;
    if (strcasecmp(absolute + prefixLength, relative) != 0)
        return;
    // A relative fullPath grows when made absolute: the stored text itself must fit.
    if (used + prefixLength + 1 > kPoolSize)
        return;
    std::memcpy(s_Pool + used, absolute, prefixLength);
    s_Pool[used + prefixLength] = '\0';
    s_Used.store(used + prefixLength + 1, std::memory_order_release);
}

const char* NextSourcePrefix(const char* prefix)
{
    size_t used = s_Used.load(std::memory_order_acquire);
    size_t position = 0;
    if (prefix) {
        if (prefix < s_Pool || prefix >= s_Pool + used)
            return nullptr;
        position = static_cast<size_t>(prefix - s_Pool) + std::strlen(prefix) + 1;
    }
    return position < used ? s_Pool + position : nullptr;
}

} // namespace Kestrave::Path
