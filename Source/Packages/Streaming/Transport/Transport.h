// The transport: copies a byte range of a streamed file from its location ("file://" or HTTP
// servers, where a file may be stored in numbered pieces of digest-checked blocks) into memory,
// and the process-wide transport settings and download statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Packages/Streaming/Manifests/ManifestItems.h"
#include "Packages/URL/ServerList.h"
#include "Packages/URL/UrlCallback.h"

namespace Kestrave::Streaming::Transport {

// The error category of the transport's errors.
constexpr int32_t k_TransportCategory = 21;

struct TransferItem
{
    Manifests::TransportItem* m_Transport = nullptr; // null: stored whole and plain
    std::string uncPath;                             // "file://" + path, or an http(s) URL
    std::string m_Path;                              // path relative to a server
    int32_t m_MaxRetry = 10;
    Kestrave::URL::ServerList* m_ServerList = nullptr;
};

// Replaces the fetch of one request: (relative path, server list, blocking callback); non-zero
// when the request was made.
using DownloadHook = int32_t (*)(const char* relativePath, Kestrave::URL::ServerList* list,
                                 const std::shared_ptr<Kestrave::URL::HttpCallback>& callback);

bool DispatchByScheme(const TransferItem& item, void* destination, int64_t fileSize, int64_t offset,
                      int32_t count);
bool CopyFromFile(const TransferItem& item, void* destination, int64_t fileSize, int64_t offset,
                  int32_t count);
bool DownloadHttp(const TransferItem& item, void* destination, int64_t fileSize, int64_t offset,
                  int32_t count);
bool TransfersDisabled();
// While set, every transfer fails before it starts.
void SetTransfersDisabled(bool disabled);

void SetHttpTimeout(int32_t ms);
void SetCookie(const char* name, const char* value);
void SetReservedOption(bool value);
void SetDownloadHook(DownloadHook hook);
DownloadHook GetDownloadHook();

void ResetStatistics();
int32_t GetAverageThroughput();
uint32_t GetBytesReceived();

} // namespace Kestrave::Streaming::Transport
