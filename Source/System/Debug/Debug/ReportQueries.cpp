// Small system queries of the report writers: local time text, machine name, bundle executables.
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "Platform/Bundle/Bundle.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/File/File.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Debug {

// Fetches small system facts into caller-owned buffers without using the heap. The functions
// refuse a null buffer, and on a failed lookup they leave an empty text, so a caller can print the
// result without a further check. FindBundleExecutable builds on GetExecutablePath, trying one
// candidate folder after another.
void GetTimeText(char* out, uint64_t size)
{
    if (out == nullptr || size == 0)
        return;
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) {
        out[0] = '\0';
        return;
    }
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 print as "2025-01". The size is
    // clamped first because the cast of a larger one could turn negative.
    String::Format(out, static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size),
                   "%04d-%02d-%02d %02d.%02d.%02d", local.tm_year + 1900, local.tm_mon + 1,
                   local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

bool GetMachineName(char* out, uint64_t size)
{
    if (out == nullptr || size == 0)
        return false;
    char name[256];
    if (gethostname(name, sizeof name) != 0) {
        out[0] = '\0';
        return false;
    }
    // gethostname may leave a name it had to cut without a terminator.
    name[sizeof name - 1] = '\0';
    String::Copy(out, name, size);
    return out[0] != '\0';
}

bool GetExecutablePath(char* out, const char* bundle)
{
    if (out == nullptr)
        return false;
    out[0] = '\0';
    if (bundle == nullptr || bundle[0] == '\0')
        return false;
    return Platform::Bundle::GetBundleExecutable(bundle, out, 1024);
}

void FindBundleExecutable(char* out, const char** names, uint64_t count, const char* folder)
{
    if (out == nullptr)
        return;
    out[0] = '\0';
    if (names == nullptr)
        return;
    for (uint64_t i = 0; i < count; ++i) {
        char bundle[1024];
        // A bundle whose path does not fit is not there to be found.
        if (!Path::Join(bundle, sizeof bundle, folder, names[i]))
            continue;
        char executable[1024];
        // The bundle may name an executable that is not on disk, so the file itself is checked
        // before the search stops.
        if (GetExecutablePath(executable, bundle) &&
            File::GetFileType(executable) != File::kTypeNone) {
            String::Copy(out, executable, 1024);
            return;
        }
    }
}

} // namespace Kestrave::Debug
