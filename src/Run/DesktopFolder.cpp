// Making and entering the Desktop, and the lines that say why it could not be.
#include "Run/DesktopFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/Folders/Folders.h"
#include "Platform/SystemLog/SystemLog.h"
#include "System/Debug/ErrorStack.h"

namespace Vellicor {
namespace {

// The reason the folder layer gave for its false answer; the system's own text when it gave
// none.
const char* Reason(int error)
{
    if (const Kestrave::Debug::ErrorEntry* top = Kestrave::Debug::GetErrorStack())
        return top->text;
    return error ? strerror(error) : "not a folder of this user";
}

} // namespace

bool EnterDesktopFolder(const char* desktop)
{
    // Only the reasons of this attempt.
    Kestrave::Debug::ErrorStackSetTop(nullptr);
    if (!Platform::Folders::MakeUserFolder(desktop)) {
        const int error = errno;
        Platform::SystemLog::Write("Failed to createDirectoryAtURL");
        fprintf(stderr, "vellicor: cannot create the Desktop folder %s: %s\n", desktop,
                Reason(error));
        return false;
    }
    if (!Platform::Folders::EnterUserFolder(desktop)) {
        const int error = errno;
        Platform::SystemLog::Write("Failed to changeCurrentDirectoryPath");
        fprintf(stderr, "vellicor: cannot enter the Desktop folder %s: %s\n", desktop,
                error ? strerror(error) : "not a folder of this user");
        return false;
    }
    return true;
}

} // namespace Vellicor
