// The report handler that writes the report file: header, critical-error text, keyed records (with
// the crashed thread's frames and the loaded modules in a crash report) and the register and
// memory sections, every line ending in CR-LF.
//
// The file is written through one descriptor, opened without the heap, so that a report can be
// written from a crashed process.
#include <fcntl.h>
#include <unistd.h>

#include "System/Debug/Debug/CrashRecords.h"
#include "System/Debug/Debug/ModuleRecords.h"
#include "System/Debug/Debug/ReportCounter.h"
#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportWriter.h"
#include "System/String/Path.h"
#include "System/String/String.h"

namespace Kestrave::Debug {
namespace {

constinit System_Debug::ReportCounter s_ReportsInProgress;
// The last report file, for the external reporter.
constinit char s_LastReportPath[1024] = "";

constexpr char kEquals22[] = "======================";

// The frames and modules of the report being written.
constinit StackFrame s_Frames[System_Debug::kMaxCrashFrames]{};
constinit ModuleRecord s_Modules[System_Debug::kMaxCrashModules]{};

void WriteFrameLines(ILogWriter* writer, uint32_t count)
{
    char line[kReportLineMax + 1];
    for (uint32_t i = 0; i < count; ++i) {
        FormatFrameLine(&s_Frames[i], line, sizeof line);
        writer->WriteLine("%s", line);
    }
}

void WriteReport(int32_t descriptor, ReportContext* context)
{
    const ReportConfig* config = GetReportConfig();
    FileLogWriter writer(descriptor);

    char title[256];
    String::Format(title, "%s: %s (build %d)", config->projectName, config->version,
                   config->buildNumber);
    System_Debug::WriteHeaderBlock(&writer, title, context);

    WriteCrLfText(descriptor, context->texts.criticalText);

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

    writer.EmptyLine();
    writer.WriteLine("Showing %d threads...", 0);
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
}

} // namespace

void WriteReportFile(ReportContext* context)
{
    if (context == nullptr)
        return;
    System_Debug::CounterScope scope(s_ReportsInProgress);

    char name[256];
    String::Format(name, "%s %s.%s", context->texts.timeText,
                   context->exception != nullptr ? "Crash" : "Error", "txt");
    char path[1024];
    Path::Join(path, sizeof path, context->texts.errorsFolder, name);

    int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return;
    String::Copy(s_LastReportPath, path, sizeof s_LastReportPath);
    WriteReport(descriptor, context);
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

} // namespace System_Debug
