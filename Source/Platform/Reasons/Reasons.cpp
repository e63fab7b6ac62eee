// Formatting and pushing a platform layer's failure reason.
#include "Platform/Reasons/Reasons.h"

#include <cstring>
#include <string>

#include "System/Debug/ErrorStack.h"

namespace Platform::Reasons {
namespace {

// The file system's category and codes of the error stack (those of Kestrave::File, whose module
// stands above the platform layers and is not included here).
constexpr int32_t kFileSystemCategory = 1;
constexpr int32_t kInvalid = 8;
constexpr int32_t kSystemBase = 100;

} // namespace

bool Fail(const char* what, const char* name, int error)
{
    std::string text = what ? what : "";
    if (name && *name)
        text.append(" ").append(name);
    if (error != 0)
        text.append(": ").append(strerror(error));
    const int32_t code = error != 0 ? kSystemBase + error : kInvalid;
    Kestrave::Debug::PushError(code, text.c_str(), kFileSystemCategory);
    return false;
}

} // namespace Platform::Reasons
