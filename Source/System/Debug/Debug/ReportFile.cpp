// The report handler that writes the report file: header, critical-error text, keyed records (with
// the crashed thread's frames and the loaded modules in a crash report) and the register and
// memory sections, every line ending in CR-LF.
//
// The file is written through one descriptor, opened without the heap, so that a report can be
// written from a crashed process.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "Platform/Posix/WholeIO.h"
#include "System/Debug/Debug/CrashRecords.h"
#include "System/Debug/Debug/ModuleRecords.h"
#include "System/Debug/Debug/ReportCounter.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportFiles.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

constinit System_Debug::ReportCounter s_ReportsInProgress;
// The last report file, for the external reporter.
constinit char s_LastReportPath[1024] = "";

constexpr char kEquals22[] = "======================";
// Reports of one second share a name; this many get a number of their own.
constexpr uint32_t kMaxReportNumber = 100;

// The report file being written (-1 when none) and whether it has been marked as cut short.
constinit std::atomic<int> s_OpenDescriptor{-1};
constinit std::atomic<bool> s_CutShort{false};

// The frames and modules of the report being written.
constinit StackFrame s_Frames[System_Debug::kMaxCrashFrames]{};
constinit ModuleRecord s_Modules[System_Debug::kMaxCrashModules]{};

void WriteFrameLines(ILogWriter* writer, uint32_t count)
{
    char line[kReportLineMax + 1];
    for (uint32_t i = 0; i < count; ++i) {
        if (s_Frames[i].skippedBefore != 0)
            writer->WriteLine("...<skipped %u frames>...", s_Frames[i].skippedBefore);
        FormatFrameLine(&s_Frames[i], line, sizeof line);
        writer->WriteLine("%s", line);
    }
}

// Writes the report; false when some of it could not be written (errno says why).
bool WriteReport(int32_t descriptor, ReportContext* context)
{
    const ReportConfig* config = GetReportConfig();
    FileLogWriter writer(descriptor);

    char title[256];
    String::Format(title, "%s: %s (build %d)", config->projectName, config->version,
                   config->buildNumber);
    System_Debug::WriteHeaderBlock(&writer, title, context);

    errno = 0;
    const bool criticalWritten = WriteCrLfText(descriptor, context->texts.criticalText);
    const int criticalError = errno;

    WriteRecord(&writer, "Application", config->application);
    writer.EmptyLine();
    WriteRecord(&writer, "Scrutor.SessionId", config->sessionId);
    char number[16];
    String::Format(number, "%d", config->reportProjectId);
    WriteRecord(&writer, "Scrutor.ProjectId", number);
    WriteRecord(&writer, "Scrutor.BuildNumber", config->reportBuildNumber);
    WriteRecord(&writer, "Scrutor.Module", config->module);
    WriteRecord(&writer, "Scrutor.Platform", config->platform);
    WriteRecord(&writer, "Scrutor.Priority", config->priority);
    const char* summary = GetSummary();
    WriteRecord(&writer, "Scrutor.Summary",
                summary[0] != '\0' ? summary : context->texts.errorLine);

    // A crash report carries the crashed thread's frames and the loaded modules; an assertion
    // report has none: its assertion record is empty and its hash block holds only the option
    // lines.
    uint32_t frameCount = 0;
    uint32_t moduleCount = 0;
    if (context->exception != nullptr) {
        frameCount = System_Debug::CollectCrashFrames(context->exception->threadId, s_Frames,
                                                      System_Debug::kMaxCrashFrames);
        moduleCount = System_Debug::CollectModules(s_Modules, System_Debug::kMaxCrashModules);
    }
    System_Debug::WriteRecordStart(&writer, "Scrutor.Assertion");
    WriteFrameLines(&writer, frameCount);
    System_Debug::WriteRecordEnd(&writer, "Scrutor.Assertion");
    System_Debug::WriteRecordStart(&writer, "Scrutor.HashBlock");
    writer.WriteLine("DBG-OPTIONS<FunctionsOnly>");
    WriteFrameLines(&writer, frameCount);
    writer.WriteLine("DBG-OPTIONS<>");
    System_Debug::WriteRecordEnd(&writer, "Scrutor.HashBlock");

    // The report lists no threads of its own (their stacks are the crash library's to show): it
    // states no count of them either.
    writer.EmptyLine();
    writer.WriteLine("%s", kEquals22);
    writer.EmptyLine();
    writer.EmptyLine();

    System_Debug::WriteRecordStart(&writer, "Scrutor.DebugModules");
    char line[Kestrave::Debug::kReportLineMax + 1];
    for (uint32_t i = 0; i < moduleCount; ++i) {
        FormatModuleLine(&s_Modules[i], line, sizeof line);
        writer.WriteLine("%s", line);
    }
    System_Debug::WriteRecordEnd(&writer, "Scrutor.DebugModules");
    writer.EmptyLine();

    System_Debug::WriteDumpSections(System_Debug::kDumpRegisters | System_Debug::kDumpCode |
                                        System_Debug::kDumpStack,
                                    &writer, context->exception);
    if (!criticalWritten && writer.Failed() == 0)
        errno = criticalError;
    else if (writer.Failed() != 0)
        errno = writer.Failed();
    return criticalWritten && writer.Failed() == 0;
}

// Says on standard error that the report could not be made; the crashed process has no other
// voice left.
void SayOnStandardError(const char* what, const char* path, int error)
{
    char line[1400];
    String::Format(line, "Report file %s %s: %s\n", path, what, strerror(error));
    Platform::Posix::WriteWhole(STDERR_FILENO, line, String::Length(line));
}

// The report file "<errors>/<time> <kind>.txt", made anew: a name that is taken gets a number
// (" 2", " 3", ...) so that a report never replaces another. A process whose descriptors are all
// in use gives up its reserve for it. Answers the descriptor, -1 when no file could be made (said
// on standard error).
int CreateReportFile(const ReportContext* context, char* path, size_t size)
{
    const char* kind = context->exception != nullptr ? "Crash" : "Error";
    const char* folder = context->texts.errorsFolder;
    if (folder[0] == '\0') {
        // Never a file of the working folder.
        static constexpr char kNoFolder[] = "Report file not written: no folder can take it\n";
        Platform::Posix::WriteWhole(STDERR_FILENO, kNoFolder, sizeof kNoFolder - 1);
        return -1;
    }
    for (uint32_t number = 1; number <= kMaxReportNumber; ++number) {
        char name[256];
        if (number == 1)
            String::Format(name, "%s %s.%s", context->texts.timeText, kind, "txt");
        else
            String::Format(name, "%s %s %u.%s", context->texts.timeText, kind, number, "txt");
        if (!Path::Join(path, static_cast<int32_t>(size), folder, name)) {
            SayOnStandardError("cannot be named in", folder, ENAMETOOLONG);
            return -1;
        }
        int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor < 0 && (errno == EMFILE || errno == ENFILE)) {
            System_Debug::ReleaseReserveDescriptor();
            descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        }
        if (descriptor >= 0)
            return descriptor;
        if (errno != EEXIST) {
            SayOnStandardError("cannot be created", path, errno);
            return -1;
        }
    }
    SayOnStandardError("cannot be created", path, EEXIST);
    return -1;
}

// A report that could not be written whole ends with a line that says so, written over its last
// bytes where the disk had room for them, and the same is said on standard error.
constexpr char kNote[] = "\r\n*** This report could not be written whole. ***\r\n";

void MarkIncomplete(int descriptor, const char* path)
{
    const int error = errno != 0 ? errno : EIO;
    const off_t written = lseek(descriptor, 0, SEEK_CUR);
    const off_t at = written > static_cast<off_t>(sizeof kNote - 1)
                         ? written - static_cast<off_t>(sizeof kNote - 1)
                         : 0;
    if (pwrite(descriptor, kNote, sizeof kNote - 1, at) < 0) {
        // Nothing of the note fits: standard error says it alone.
    }
    SayOnStandardError("could not be written whole", path, error);
}

} // namespace

void WriteReportFile(ReportContext* context)
{
    if (context == nullptr)
        return;
    System_Debug::CounterScope scope(s_ReportsInProgress);

    char path[1024];
    const int descriptor = CreateReportFile(context, path, sizeof path);
    if (descriptor < 0)
        return;
    String::Copy(s_LastReportPath, path, sizeof s_LastReportPath);
    s_CutShort.store(false);
    s_OpenDescriptor.store(descriptor);
    const bool whole = WriteReport(descriptor, context);
    const int open = s_OpenDescriptor.exchange(-1);
    if (!whole && open >= 0)
        MarkIncomplete(descriptor, path);
    close(descriptor);
}

const char* GetLastReportPath()
{
    return s_LastReportPath;
}

} // namespace Kestrave::Debug

namespace System_Debug {

bool IsReportInProgress()
{
    return Kestrave::Debug::s_ReportsInProgress.IsActive();
}

void MarkOpenReportCutShort()
{
    using namespace Kestrave::Debug;
    const int descriptor = s_OpenDescriptor.load();
    if (descriptor < 0 || s_CutShort.exchange(true))
        return;
    // Whatever the writer was in the middle of, the note starts on a line of its own at the end.
    const off_t end = lseek(descriptor, 0, SEEK_END);
    if (end >= 0 && pwrite(descriptor, kNote, sizeof kNote - 1, end) < 0) {
        // Nothing of the note fits: standard error says it alone.
    }
    SayOnStandardError("was cut short", s_LastReportPath, EINTR);
}

} // namespace System_Debug
