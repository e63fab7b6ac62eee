// The reason behind a path that does not fit its buffer: pushed with the path's start, so that the
// message stays readable however long the path is.
#include <cstdio>

#include "System/Debug/ErrorStack.h"
#include "System/Debug/ThreadErrorState.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Path {
namespace {

// The file system's category and its code for an invalid request (those of Kestrave::File, whose
// module stands above this one).
constexpr int32_t kFileSystemCategory = 1;
constexpr int32_t kInvalid = 8;
// How much of the path the message shows.
constexpr int kShownBytes = 160;

} // namespace

bool FailTooLong(const char* what, const char* path, size_t length, size_t limit)
{
    if (!path)
        path = "";
    char text[512];
    std::snprintf(text, sizeof text, "%s: path too long (%zu bytes, at most %zu): %.*s%s",
                  what ? what : "", length, limit, kShownBytes, path,
                  length > static_cast<size_t>(kShownBytes) ? "..." : "");
    Debug::SetLastError(kInvalid);
    Debug::PushError(kInvalid, text, kFileSystemCategory);
    return false;
}

bool FailJoin(const char* what, const char* directory, const char* name, int32_t bufMax)
{
    size_t directoryLength = String::Length(directory);
    if (name)
        while (*name == '/' || *name == '\\')
            ++name;
    bool separator = directoryLength > 0 && directory[directoryLength - 1] != '/' &&
                     directory[directoryLength - 1] != '\\';
    size_t length = directoryLength + (separator ? 1 : 0) + String::Length(name);
    size_t limit = bufMax > 0 ? static_cast<size_t>(bufMax) - 1 : 0;
    return FailTooLong(what, directoryLength > 0 ? directory : name, length, limit);
}

} // namespace Kestrave::Path
