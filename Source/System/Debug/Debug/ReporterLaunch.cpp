// The launch of the external reporter with the report file, its attachments and "-auto".
//
// The argument vector lives in static storage and the reporter is started with posix_spawn, so
// that the launch takes no heap and starts no thread while a crashed process is being reported.
#include <unistd.h>

#include <string>
#include <vector>

#include "System/Debug/Debug/ReportDispatch.h"
#include "System/Debug/Debug/ReportFiles.h"
#include "System/Debug/Debug/ReportWriter.h"

namespace Kestrave::Debug {
namespace {

constinit std::vector<std::string> s_Attachments;

// reporter, report file, "-attachment", attachments, "-auto", terminator.
constexpr size_t kMaxReporterArguments = 256;
constinit const char* s_ReporterArguments[kMaxReporterArguments] = {};

} // namespace

void AddReporterAttachment(const std::string& path)
{
    s_Attachments.push_back(path);
}

void LaunchReporter(ReportContext* context)
{
    const ReportConfig* config = GetReportConfig();
    const char* report = GetLastReportPath();
    if (context == nullptr || config->reporterPath[0] == '\0' || report[0] == '\0')
        return;
    if (access(config->reporterPath, X_OK) != 0)
        return;

    size_t count = 0;
    const size_t last = kMaxReporterArguments - 2; // room for "-auto" and the terminator
    s_ReporterArguments[count++] = config->reporterPath;
    s_ReporterArguments[count++] = report;
    if (!s_Attachments.empty()) {
        s_ReporterArguments[count++] = "-attachment";
        for (const std::string& attachment : s_Attachments) {
            if (count >= last)
                break;
            s_ReporterArguments[count++] = attachment.c_str();
        }
    }
    if (config->autoSubmit)
        s_ReporterArguments[count++] = "-auto";
    s_ReporterArguments[count] = nullptr;
    System_Debug::SpawnProgram(config->reporterPath, s_ReporterArguments);
}

} // namespace Kestrave::Debug
