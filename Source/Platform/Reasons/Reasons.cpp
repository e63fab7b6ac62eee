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

std::string About(const char* name)
{
    const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack();
    if (!top || !top->text || !*top->text)
        return "no reason given";
    const std::string text = top->text;
    if (!name || !*name)
        return text;
    const std::string named = std::string(" ") + name + ": ";
    const size_t at = text.find(named);
    if (at != std::string::npos && at + named.size() < text.size())
        return text.substr(at + named.size());
    const std::string tail = std::string(": ") + name;
    if (text.size() > tail.size() &&
        text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
        return text.substr(0, text.size() - tail.size());
    return text;
}

} // namespace Platform::Reasons
