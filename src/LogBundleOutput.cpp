// Collection run: the report and the archive step that follow the gathering.
#include "LogBundle.h"

namespace Vellicor {

bool LogBundle::GenerateHtml()
{
    m_reporter->Send(Progress, "Building file list...");
    return true;
}

bool LogBundle::ArchiveLogs(int64_t maxSize, const std::string& outputName)
{
    (void)maxSize;
    (void)outputName;
    m_reporter->Send(Progress, "Preparing data for archiving...");
    return true;
}

} // namespace Vellicor
