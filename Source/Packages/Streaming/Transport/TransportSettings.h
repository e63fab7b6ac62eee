// The process-wide record of the transport settings and statistics. Its setters run at set-up,
// before transfers; transfers on several threads share the throughput average under its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Kestrave/Average.h"
#include "Kestrave/Lock.h"
#include "Packages/Streaming/Transport/Transport.h"

namespace Kestrave::Streaming::Transport {

struct TransportSettings
{
    int32_t m_HttpTimeout = 10000;
    bool m_Reserved = false;
    std::string m_CookieName;
    std::string m_CookieValue;
    Kestrave::Average<int> m_Throughput{20};
    Kestrave::Lock::Mutex m_ThroughputMutex; // guards m_Throughput
    std::atomic<uint32_t> m_BytesReceived{0};
    DownloadHook m_DownloadHook = nullptr;
};

// Made on first use, never destroyed.
TransportSettings& Settings();
// Adds a transfer's bytes per second to the throughput average.
void RecordThroughput(int32_t bytesPerSecond);

} // namespace Kestrave::Streaming::Transport
