// Process locations and identity on Linux: the bundle, the folder holding it, the per-user folders
// and the user's full name, over the bundle, folders and system-facts layers.
#include <vector>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Folders/Folders.h"
#include "Platform/SystemInfo/User.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace System_Process {

// Answers path and user-name queries by checking the caller's buffer and forwarding to the
// platform layers, with false for a null or too small buffer. The application directory takes two
// steps: the main bundle's path is fetched first, then ApplicationDirectoryFor turns it into the
// folder. The functions here keep no state of their own between calls.
bool ApplicationDirectoryFor(const char* bundlePath, char* out, int32_t size)
{
    if (!out || size < 1)
        return false;
    out[0] = '\0';
    if (!bundlePath || !*bundlePath)
        return false;
    // The result is built in a buffer of the same size, so out stays an empty string when the
    // lookup fails.
    std::vector<char> work(static_cast<size_t>(size));
    if (!Platform::Bundle::ApplicationDirectoryForBundle(bundlePath, work.data(), work.size()))
        return false;
    Kestrave::String::Copy(out, work.data(), static_cast<size_t>(size));
    return true;
}

} // namespace System_Process

namespace Kestrave::Process {

bool GetBundlePath(char* out, int32_t size)
{
    if (!out || size < 1)
        return false;
    return Platform::Bundle::GetMainBundlePath(out, static_cast<size_t>(size));
}

bool GetApplicationDirectory(char* out, int32_t size)
{
    if (!out || size < 1)
        return false;
    out[0] = '\0';
    // A separate buffer is needed because ApplicationDirectoryFor empties out before it reads the
    // bundle path.
    char bundle[4096];
    if (!Platform::Bundle::GetMainBundlePath(bundle, sizeof bundle))
        return false;
    return System_Process::ApplicationDirectoryFor(bundle, out, size);
}

bool GetTemporaryItemsFolder(char* out, int32_t size)
{
    // The minimum is fixed whatever the path's length: a size of 1023 is refused, 1024 passes.
    if (!out || size < 1024)
        return false;
    return Platform::Folders::GetTemporaryFolder(out, static_cast<size_t>(size));
}

bool GetSharedUserDataFolder(char* out, int32_t size)
{
    if (!out || size < 1024)
        return false;
    return Platform::Folders::GetSharedDataFolder(out, static_cast<size_t>(size));
}

// No size is passed in, so out must have room for 1024 bytes.
bool GetUserLibraryFolder(char* out)
{
    if (!out)
        return false;
    return Platform::Folders::GetApplicationSupportFolder(out, 1024);
}

bool Initialize()
{
    return true;
}

bool Shutdown()
{
    return true;
}

} // namespace Kestrave::Process

namespace Kestrave::Debug {

bool GetUserFullName(char* out, int32_t size)
{
    if (!out || size < 1)
        return false;
    return Platform::SystemInfo::GetUserFullName(out, static_cast<size_t>(size));
}

} // namespace Kestrave::Debug
