// The report dispatch: the one report context, the one running report, and the texts every
// handler shares, filled before the handlers run. The process ends with _exit afterwards.
#include "System/Debug/Debug/ReportDispatch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Mach/ThreadList.h"
#include "Platform/Posix/WholeIO.h"
#include "System/Debug/Debug/ReportFiles.h"
#include "System/Debug/Debug/ReportInternal.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/Process/Process.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

// Runs a report from claim to process end on one static context. GetReportContext claims the
// context for one caller, who fills in the particulars and calls Dispatch; that claims the single
// run, has PrepareReport fill the shared texts, runs the handlers and exits. Ownership and the run
// are separate atomics, so a caller that loses either one gets null or false and must not go on. A
// context that was not dispatched has to be released, or no later report can claim it.
constinit ReportContext s_Context{};
constinit std::atomic<ReportContext*> s_ContextOwner{nullptr};
// Thread that claimed the context, 0 for none; the exception callback compares a faulting thread
// with it to recognise a fault of the report itself.
constinit std::atomic<uint32_t> s_ContextThread{0};
// Goes from 0 to 1 once and is never set back, since the process ends with that report.
constinit std::atomic<int32_t> s_ReportRunning{0};
// Kept outside the context, which is cleared at each claim.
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
    // errno is tested first, because stat may overwrite it. A plain file of that name does not
    // count as a folder.
    return errno == EEXIST && stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// True when the report's name ("<time text> Crash.txt") fits beside the folder in the
// context's 1024-byte path.
bool TakesReportName(const ReportContext* context, const char* folder)
{
    // The suffix has 10 characters without its terminator. With a time text of 19 the name takes
    // 29, so the folder may have at most 993 characters: 993 + 1 + 29 is 1023, which leaves one
    // byte for the terminator.
    const size_t name = String::Length(context->texts.timeText) + sizeof " Crash.txt" - 1;
    return String::Length(folder) + 1 + name < sizeof(ReportTexts::errorsFolder);
}

// Makes the folder and its missing parents (0777); no heap.
bool MakeFolders(const char* path)
{
    char prefix[1024];
    const size_t length = String::Length(path);
    if (length == 0 || length >= sizeof prefix)
        return false;
    // Starting at 1 skips a leading '/', and running up to length itself makes the full path as
    // well: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4.
    for (size_t i = 1; i <= length; ++i) {
        if (i < length && path[i] != '/')
            continue;
        memcpy(prefix, path, i);
        prefix[i] = '\0';
        if (!MakeFolder(prefix))
            return false;
    }
    return true;
}

void SayOnStandardError(const char* text, const char* path)
{
    char line[1200];
    String::Format(line, "%s%s\n", text, path);
    Platform::Posix::WriteWhole(STDERR_FILENO, line, String::Length(line));
}

// The configured folder, else "Errors" in the application folder, else the application folder,
// else the user's folder for reports; a folder in which the report's path would not fit is passed
// over, with a line on standard error. "" when none can take the report.
void ChooseErrorsFolder(ReportContext* context)
{
    char* out = context->texts.errorsFolder;
    const int32_t size = sizeof context->texts.errorsFolder;
    out[0] = '\0';
    const char* configured = GetReportConfig()->errorsFolder;
    if (configured[0] != '\0') {
        if (!TakesReportName(context, configured))
            SayOnStandardError("The errors folder is too long for a report: ", configured);
        else if (MakeFolder(configured)) {
            // Only the last folder of the configured path is made, so its parent must exist; if
            // mkdir fails, the choice moves on to the application folder.
            String::Copy(out, configured, size);
            return;
        }
    }
    const char* application = context->texts.applicationFolder;
    if (application[0] != '\0') {
        char errors[1024];
        // The length is checked before the folder is made, so no "Errors" folder is created that
        // could not take the report.
        if (Path::Join(errors, sizeof errors, application, "Errors") &&
            TakesReportName(context, errors) && MakeFolder(errors)) {
            String::Copy(out, errors, size);
            return;
        }
        if (TakesReportName(context, application)) {
            String::Copy(out, application, size);
            return;
        }
    }
    const char* user = System_Debug::GetUserReportFolder();
    if (user[0] != '\0' && TakesReportName(context, user) && MakeFolders(user)) {
        SayOnStandardError("No folder of the program can take the report; it goes to ", user);
        String::Copy(out, user, size);
        return;
    }
    SayOnStandardError("No folder can take the report", "");
}

} // namespace

ReportContext* GetReportContext(int32_t code)
{
    ReportContext* expected = nullptr;
    if (!s_ContextOwner.compare_exchange_strong(expected, &s_Context, std::memory_order_acq_rel))
        return nullptr;
    // Stored only after the claim succeeded, so a caller that is turned away cannot replace the
    // owner's id.
    s_ContextThread.store(Platform::Mach::CurrentThreadId(), std::memory_order_release);
    // Cleared after the claim, never before, or a second caller would wipe the texts of a report
    // being written. The empty title left here makes PrepareReport write the default one.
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
    // The thread id is cleared while the context is still owned. Done after the release, it could
    // erase the id of a thread that had just claimed the context. A pointer that is not the
    // current owner changes nothing.
    if (s_ContextOwner.load(std::memory_order_acquire) == context)
        s_ContextThread.store(0, std::memory_order_release);
    s_ContextOwner.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void Raise(int32_t code, const char* name, int32_t line, const char* text, void*, int32_t exitCode)
{
    ReportContext* context = GetReportContext(code);
    if (context == nullptr)
        return;
    // Only the pointers are kept; the caller's strings outlive their use because Dispatch runs
    // inside this call.
    context->name = name;
    context->line = line;
    context->code = code;
    context->text = text;
    context->exitCode = exitCode;
    // Returns only when another report is already running; the context is then given back.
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
    // _exit runs no atexit handlers and flushes no stdio buffers, so the handlers must have
    // written everything out themselves.
    _exit(context->exitCode);
}

void GetApplicationPaths(char* bundlePath, int32_t bundlePathSize, char* bundleName,
                         int32_t bundleNameSize, char* folder, int32_t folderSize)
{
    char bundle[1024];
    if (!Process::GetBundlePath(bundle, sizeof bundle))
        bundle[0] = '\0';
    // A program outside a bundle is its executable: its path and its name, not its folder's.
    char executable[1024];
    char enclosing[1024];
    if (Platform::Bundle::GetExecutablePath(executable, sizeof executable) &&
        !Platform::Bundle::FindEnclosingBundle(executable, enclosing, sizeof enclosing))
        String::Copy(bundle, executable, sizeof bundle);
    if (bundlePath != nullptr && bundlePathSize > 0)
        String::Copy(bundlePath, bundle, static_cast<size_t>(bundlePathSize));
    if (bundleName != nullptr && bundleNameSize > 0) {
        char trimmed[1024];
        // Trimmed in a copy, so the path handed out above stays as it was found.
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
    // Paths kept earlier are preferred, which spares the lookup while a report is being made.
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
    // Only the last two digits of a and the last digit of b count: 2024 and 7 give 240000 + 700 +
    // 19000011 = 19240711, and b = 17 gives the same.
    return (a % 100) * 10000 + (b % 10) * 100 + 19000011;
}

} // namespace Kestrave::Debug

namespace System_Debug {

void PrepareReport(Kestrave::Debug::ReportContext* context)
{
    using namespace Kestrave::Debug;
    FillApplicationPaths(context);
    // The exchange is reached only for kind 1, so a report of another kind does not use up the one
    // chance to store a name.
    if (context->kind == 1 && !s_HaveKindOneName.exchange(true, std::memory_order_acq_rel))
        Kestrave::String::Copy(s_FirstKindOneName, context->name, sizeof s_FirstKindOneName);
    GetTimeText(context->texts.timeText, sizeof context->texts.timeText);
    // Needs the application folder and the time text filled in above: it tries the one and
    // measures the other.
    ChooseErrorsFolder(context);
    // A title already set is kept. For 0x13370001 the low 16 bits are 1, which gives "ERROR #1
    // (0x13370001) Fatal Exception".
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
    // Points to static storage and is never null; the text is empty until a report of kind 1 has
    // been prepared.
    return Kestrave::Debug::s_FirstKindOneName;
}

} // namespace System_Debug
