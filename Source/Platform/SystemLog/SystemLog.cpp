// The system log over syslog(3); the connection is opened once, on the first line.
#include "Platform/SystemLog/SystemLog.h"

#include <syslog.h>

#include <mutex>

namespace Platform::SystemLog {

void Write(const char* text)
{
    if (!text)
        return;
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("Vellicor", LOG_PID, LOG_USER); });
    syslog(LOG_NOTICE, "%s", text);
}

} // namespace Platform::SystemLog
