// Making and entering the Desktop, and the lines that say why it could not be.
#include "Run/DesktopFolder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/Folders/Folders.h"
#include "Platform/Reasons/Reasons.h"
#include "Platform/SystemLog/SystemLog.h"

namespace Vellicor {

// Creates the folder and then makes it the working directory, in that order because entering needs
// it to exist. The first step that fails writes its lines and returns false at once.
bool EnterDesktopFolder(const char* desktop)
{
    if (!Platform::Folders::MakeUserFolder(desktop)) {
        Platform::SystemLog::Write("Failed to createDirectoryAtURL");
        fprintf(stderr, "vellicor: cannot create the Desktop folder %s: %s\n", desktop,
                Platform::Reasons::About(desktop).c_str());
        return false;
    }
    if (!Platform::Folders::EnterUserFolder(desktop)) {
        // Saved before the log write and fprintf, which may change errno. Zero means the refusal
        // came without a system error, so the fixed text is printed instead.
        const int error = errno;
        Platform::SystemLog::Write("Failed to changeCurrentDirectoryPath");
        fprintf(stderr, "vellicor: cannot enter the Desktop folder %s: %s\n", desktop,
                error ? strerror(error) : "not a folder of this user");
        return false;
    }
    return true;
}

} // namespace Vellicor
