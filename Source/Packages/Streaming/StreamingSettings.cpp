// The streaming settings: those that forward to the transport and the storage system, the
// transfers switch, the byte-range switch of the manifest download and flush-on-close.
#include <atomic>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/PartialFiles/StorageTypes.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Streaming/Transport/Transport.h"

namespace Kestrave::Streaming {
namespace {

constinit std::atomic<bool> s_FlushOnClose{true};

} // namespace

void SetTransportCookie(const char* name, const char* value)
{
    Transport::SetCookie(name, value);
}

void SetTransportOption(bool value)
{
    Transport::SetReservedOption(value);
}

void SetHttpTimeout(int32_t milliseconds)
{
    Transport::SetHttpTimeout(milliseconds);
}

int32_t GetAverageThroughput()
{
    return Transport::GetAverageThroughput();
}

uint32_t GetBytesReceived()
{
    return Transport::GetBytesReceived();
}

void SetChunkSize(int32_t chunkSize)
{
    Storage::SetChunkSize(chunkSize);
}

int32_t GetChunkSize()
{
    return Storage::GetChunkSize();
}

void DisableTransfers()
{
    Transport::SetTransfersDisabled(true);
}

void EnableTransfers()
{
    Transport::SetTransfersDisabled(false);
}

void EnableRangeRequests(bool enable)
{
    GetManifestInfo()->m_DownloadCallback->m_OptionFlag = enable;
}

void SetFlushOnClose(bool flush)
{
    s_FlushOnClose = flush;
}

bool GetFlushOnClose()
{
    return s_FlushOnClose;
}

} // namespace Kestrave::Streaming
