// The flat API over one Vellicor::LogBundle.
#include "FlatApi.h"

#include <cstdio>
#include <new>

#include "LogBundle.h"
#include "ToolVersion.h"

namespace Vellicor {
namespace {

// Hides a LogBundle behind a void pointer: Initialize allocates it, the calls in between cast it
// back, and Shutdown deletes it. The caller owns the pointer and must not use it after Shutdown.
// Null is answered with false, but a pointer to anything else cannot be detected.
LogBundle* AsBundle(void* bundle)
{
    return static_cast<LogBundle*>(bundle);
}

} // namespace

void* Initialize(int skipDefaultFolders, MessageReporter& reporter)
{
    printf("=== %s %s ===\n\n", kToolName, kToolVersion);
    LogBundle* bundle = nullptr;
    try {
        bundle = new LogBundle(reporter);
    } catch (const std::bad_alloc&) {
        ReportOutOfMemory(reporter, "LogBundleInit");
        return nullptr;
    }
    // Default folders are queued only after the set-up succeeded, and only when skipDefaultFolders
    // is 0, as CommonMain passes it. On failure the bundle is deleted here, since the caller gets
    // just null and could not free it.
    if (!bundle->Initialize() || (skipDefaultFolders == 0 && !bundle->AddDefaultFolders())) {
        delete bundle;
        return nullptr;
    }
    return bundle;
}

bool SetVersionString(void* bundle, const char* text)
{
    if (!bundle || !text)
        return false;
    AsBundle(bundle)->SetVersion(text);
    return true;
}

bool AddFolder(void* bundle, const char* path)
{
    // CommonMain passes an empty folder for an empty argument, so that case ends here and becomes
    // its warning.
    if (!bundle || !path || !*path)
        return false;
    return AsBundle(bundle)->QueueArgument(std::string(path));
}

bool GatherData(void* bundle)
{
    return bundle && AsBundle(bundle)->GatherData();
}

bool GenerateHtml(void* bundle)
{
    return bundle && AsBundle(bundle)->GenerateHtml();
}

bool ArchiveLogs(void* bundle, int64_t maxSize, std::string outputName)
{
    if (!bundle)
        return false;
    // A failed archive step is told, so that the run can end with a failure status.
    return AsBundle(bundle)->ArchiveLogs(maxSize, outputName);
}

bool Shutdown(void* bundle)
{
    if (!bundle)
        return false;
    delete AsBundle(bundle);
    return true;
}

} // namespace Vellicor
