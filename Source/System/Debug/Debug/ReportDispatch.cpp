// The report dispatch: the one report context, the one running report, and the texts every
// handler shares, filled before the handlers run. The process ends with _exit afterwards.
#include "System/Debug/Debug/ReportDispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/Mach/ThreadList.h"
#include "System/Debug/Debug/ReportFiles.h"
#include "System/Debug/Debug/ReportInternal.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/Process/Process.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

constinit ReportContext s_Context{};
constinit std::atomic<ReportContext*> s_ContextOwner{nullptr};
constinit std::atomic<uint32_t> s_ContextThread{0};
constinit std::atomic<int32_t> s_ReportRunning{0};
constinit char s_FirstKindOneName[1024] = "";
constinit std::atomic<bool> s_HaveKindOneName{false};

// mkdir 0777; a folder that is already there counts.
bool MakeFolder(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    if (mkdir(path, 0777) == 0)
        return true;
    struct stat info;
    return errno == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

void ChooseErrorsFolder(ReportContext* context)
{
    char* out = context->texts.errorsFolder;
    const int32_t size = sizeof context->texts.errorsFolder;
    const char* configured = GetReportConfig()->errorsFolder;
    if (configured[0] != '\0' && MakeFolder(configured)) {
        String::Copy(out, configured, size);
        return;
    }
    const char* application = context->texts.applicationFolder;
    char errors[1024];
    Path::Join(errors, sizeof errors, application, "Errors");
    if (application[0] != '\0' && MakeFolder(errors)) {
        String::Copy(out, errors, size);
        return;
    }
    String::Copy(out, application, size);
}

} // namespace

ReportContext* GetReportContext(int32_t code)
{
    ReportContext* expected = nullptr;
    if (!s_ContextOwner.compare_exchange_strong(expected, &s_Context, std::memory_order_acq_rel))
        return nullptr;
    s_ContextThread.store(Platform::Mach::CurrentThreadId(), std::memory_order_release);
    memset(&s_Context, 0, sizeof s_Context);
    s_Context.code = code;
    if (code == kFatalExceptionCode) {
        s_Context.exitCode = 1;
        s_Context.line = -1;
    }
    return &s_Context;
}

void ReleaseReportContext(ReportContext* context)
{
    ReportContext* expected = context;
    if (s_ContextOwner.load(std::memory_order_acquire) == context)
        s_ContextThread.store(0, std::memory_order_release);
    s_ContextOwner.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void Raise(int32_t code, const char* name, int32_t line, const char* text, void*, int32_t exitCode)
{
    ReportContext* context = GetReportContext(code);
    if (context == nullptr)
        return;
    context->name = name;
    context->line = line;
    context->code = code;
    context->text = text;
    context->exitCode = exitCode;
    if (!Dispatch(context))
        ReleaseReportContext(context);
}

bool Dispatch(ReportContext* context)
{
    if (context == nullptr)
        return false;
    int32_t idle = 0;
    if (!s_ReportRunning.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
        return false;
    System_Debug::ReleaseReserveDescriptor();
    System_Debug::PrepareReport(context);
    System_Debug::RunReportHandlers(context);
    _exit(context->exitCode);
}

void GetApplicationPaths(char* bundlePath, int32_t bundlePathSize, char* bundleName,
                         int32_t bundleNameSize, char* folder, int32_t folderSize)
{
    char bundle[1024];
    if (!Process::GetBundlePath(bundle, sizeof bundle))
        bundle[0] = '\0';
    if (bundlePath != nullptr && bundlePathSize > 0)
        String::Copy(bundlePath, bundle, static_cast<size_t>(bundlePathSize));
    if (bundleName != nullptr && bundleNameSize > 0) {
        char trimmed[1024];
        String::Copy(trimmed, bundle, sizeof trimmed);
        Path::StripTrailingSeparator(trimmed);
        Path::Split(trimmed, nullptr, 0, bundleName, bundleNameSize);
    }
    if (folder != nullptr && folderSize > 0) {
        if (!Process::GetApplicationDirectory(folder, folderSize))
            folder[0] = '\0';
    }
}

void FillApplicationPaths(ReportContext* context)
{
    if (context == nullptr)
        return;
    ReportTexts& texts = context->texts;
    const System_Debug::KeptApplicationPaths& kept = System_Debug::GetKeptApplicationPaths();
    if (kept.kept) {
        String::Copy(texts.programPath, kept.bundlePath, sizeof texts.programPath);
        String::Copy(texts.applicationName, kept.bundleName, sizeof texts.applicationName);
        String::Copy(texts.applicationFolder, kept.folder, sizeof texts.applicationFolder);
        return;
    }
    GetApplicationPaths(texts.programPath, sizeof texts.programPath, texts.applicationName,
                        sizeof texts.applicationName, texts.applicationFolder,
                        sizeof texts.applicationFolder);
}

int32_t MakeBuildStamp(int32_t a, int32_t b)
{
    return (a % 100) * 10000 + (b % 10) * 100 + 19000011;
}

} // namespace Kestrave::Debug

namespace System_Debug {

void PrepareReport(Kestrave::Debug::ReportContext* context)
{
    using namespace Kestrave::Debug;
    FillApplicationPaths(context);
    if (context->kind == 1 && !s_HaveKindOneName.exchange(true, std::memory_order_acq_rel))
        Kestrave::String::Copy(s_FirstKindOneName, context->name, sizeof s_FirstKindOneName);
    GetTimeText(context->texts.timeText, sizeof context->texts.timeText);
    ChooseErrorsFolder(context);
    if (context->texts.title[0] == '\0')
        Kestrave::String::Format(context->texts.title, "ERROR #%u (0x%08x) %s",
                                 static_cast<uint32_t>(context->code) & 0xffff,
                                 static_cast<uint32_t>(context->code),
                                 GetReportCodeName(context->code));
    BuildErrorLine(context);
    TracedPuts(context->texts.errorLine);
    BuildCriticalErrorText(context);
}

uint32_t GetReportThread()
{
    return Kestrave::Debug::s_ContextThread.load(std::memory_order_acquire);
}

const char* GetFirstKindOneName()
{
    return Kestrave::Debug::s_FirstKindOneName;
}

} // namespace System_Debug
