// The process-wide transport settings and download statistics.
#include "Packages/Streaming/Transport/TransportSettings.h"

namespace Kestrave::Streaming::Transport {

// Holds one settings record for the process, created by the first call, which the setters write
// and transfers read. The throughput average is added to, replaced and read under its mutex; the
// other fields are accessed without that lock.
TransportSettings& Settings()
{
    // Never destroyed: a transfer that still runs while the process exits records its bytes and
    // throughput here.
    static TransportSettings* settings = new TransportSettings();
    return *settings;
}

void SetHttpTimeout(int32_t ms)
{
    Settings().m_HttpTimeout = ms;
}

void SetCookie(const char* name, const char* value)
{
    // Null keeps the earlier value, so name and value can be set separately; DownloadHttp sends
    // the cookie only while both are non-empty.
    if (name)
        Settings().m_CookieName = name;
    if (value)
        Settings().m_CookieValue = value;
}

void SetReservedOption(bool value)
{
    Settings().m_Reserved = value;
}
void SetDownloadHook(DownloadHook hook)
{
    Settings().m_DownloadHook = hook;
}
DownloadHook GetDownloadHook()
{
    return Settings().m_DownloadHook;
}

void RecordThroughput(int32_t bytesPerSecond)
{
    TransportSettings& settings = Settings();
    Kestrave::Lock::AutoLock lock(settings.m_ThroughputMutex);
    settings.m_Throughput.Add(bytesPerSecond);
}

void ResetStatistics()
{
    TransportSettings& settings = Settings();
    {
        Kestrave::Lock::AutoLock lock(settings.m_ThroughputMutex);
        // A fresh average drops the earlier samples; the lock keeps a transfer's RecordThroughput
        // from adding during the replacement.
        settings.m_Throughput = Kestrave::Average<int>(20);
    }
    settings.m_BytesReceived = 0;
}

int32_t GetAverageThroughput()
{
    TransportSettings& settings = Settings();
    Kestrave::Lock::AutoLock lock(settings.m_ThroughputMutex);
    return settings.m_Throughput.Value();
}
uint32_t GetBytesReceived()
{
    return Settings().m_BytesReceived;
}

} // namespace Kestrave::Streaming::Transport
