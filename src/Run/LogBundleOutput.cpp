// Collection run: the report and the archive step that follow the gathering.
#include "Archive/LogArchiver.h"
#include "LogBundle.h"
#include "Report/HtmlReport.h"

namespace Vellicor {

bool LogBundle::GenerateHtml()
{
    m_reporter->Send(Progress, "Building file list...");
    HtmlReport report(*m_reporter, *this);
    const bool written = report.Write();
    SetReportLayout(report.Layout());
    return written;
}

bool LogBundle::ArchiveLogs(int64_t maxSize, const std::string& outputName)
{
    m_reporter->Send(Progress, "Preparing data for archiving...");
    LogArchiver archiver(*this, maxSize, outputName);
    return archiver.Run();
}

} // namespace Vellicor
