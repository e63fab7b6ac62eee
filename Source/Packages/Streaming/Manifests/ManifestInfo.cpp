// The manifest store: construction, clearing, local paths and path keys, and manifest loading
// from local files and over HTTP.
#include "Packages/Streaming/Manifests/ManifestInfo.h"

#include <unistd.h>

#include <cstdlib>
#include <strings.h>

#include <cstring>
#include <ctime>

#include "Packages/Streaming/Storage/StorageTracker.h"
#include "Packages/Streaming/Transport/Transport.h"
#include "Packages/URL/HttpClient.h"
#include "Packages/URL/ResultCodes.h"
#include "Packages/Util/FNV.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "System/String/Path.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace Kestrave::Streaming {
namespace {

constexpr uint32_t k_IndirectTimeoutMs = 60000;
constexpr int32_t k_IndirectTries = 10;

} // namespace

// n must be above 0, since the remainder by zero is undefined; with n = 5 the draws run from 0 to
// 4.
int32_t ManifestRandomNumberGenerator::operator()(int32_t n)
{
    return rand() % n;
}

ManifestInfo::ManifestInfo()
    : m_ServerList(new Kestrave::URL::ServerList()),
      m_Random(std::make_unique<ManifestRandomNumberGenerator>()),
      m_DownloadBuffer(std::make_shared<Kestrave::URL::StringBuffer>()),
      m_Tracker(std::make_unique<Kestrave::Storage::StorageTracker>())
{
    // The list is held through a raw pointer, so this reference is taken by hand and given back by
    // the destructor's Release.
    m_ServerList->AddRef();
    // The callback is built around m_DownloadBuffer, which is where DownloadIndirect and
    // ReadIndirectFile look for the fetched text.
    m_DownloadCallback = Kestrave::URL::Get(m_DownloadBuffer, k_IndirectTimeoutMs);
    srand(static_cast<unsigned>(time(nullptr)));
}

ManifestInfo::~ManifestInfo()
{
    // Units still alive reach the store through their remote source: the tracker goes first.
    m_Tracker.reset();
    m_ServerList->Release();
}

bool ManifestInfo::StartTracker()
{
    return m_Tracker->Start();
}

// Takes ownership of source, and the previous generator is deleted; null puts the default one
// back.
void ManifestInfo::SetRandomSourceForTesting(ManifestRandomNumberGenerator* source)
{
    m_Random.reset(source ? source : new ManifestRandomNumberGenerator());
}

// Empties the items and the download state, but leaves m_NameKeys, m_PathIndices and m_Sealed
// alone, so a path registered before keeps its integer key when a manifest is loaded again.
void ManifestInfo::Clear()
{
    m_Files.clear();
    m_Parameters.clear();
    m_Servers.clear();
    m_Timeslots.clear();
    m_ServerPaths.clear();
    m_Transports.clear();
    m_DownloadCallback->Reset();
    m_DownloadCallback->m_Result = 0;
    // ReadIndirectFile refuses to start while this flag is set, so clearing it is what allows
    // downloads again after a cancel.
    m_DownloadCallback->m_Stopped = false;
    m_DownloadCallback->m_Done = false;
    m_DownloadBuffer->Clear();
    m_Version = 0;
    m_ManifestDigests.clear();
    m_DigestText.clear();
    m_ServerList->Clear();
    m_BaseFolder.clear();
}

// An empty out is the failure signal on each refusing path, so callers have to test for it before
// using the result.
void ManifestInfo::ResolveLocalPath(const char* itemName, std::string& out) const
{
    // The joined name holds at most 1024 characters; one byte more shows a name that did not
    // fit. A cut name would stand for another file (a folder, or a sibling that shares the kept
    // part), so it is refused.
    constexpr size_t k_JoinedMax = 1024;
    // Room for 1025 characters and the terminator. An absolute name of 1030 characters is cut to
    // 1025 by Copy, and the length check below then refuses it, while one of exactly 1024 passes
    // that check.
    char joined[k_JoinedMax + 2];
    const bool absoluteName = itemName[0] == '/' || itemName[0] == '\\';
    if (absoluteName) {
        Kestrave::String::Copy(joined, itemName, sizeof(joined));
    } else if (!Kestrave::Path::Join(joined, k_JoinedMax + 1, m_BaseFolder.c_str(), itemName)) {
        Kestrave::Path::FailJoin("ResolveLocalPath", m_BaseFolder.c_str(), itemName,
                                 k_JoinedMax + 1);
        out.clear();
        return;
    }
    if (strlen(joined) > k_JoinedMax) {
        out.clear();
        return;
    }
    char absolute[1024];
    if (!Kestrave::File::MakeAbsolutePath(joined, absolute, sizeof(absolute), false)) {
        out.clear();
        return;
    }
    for (char* p = absolute; *p; ++p)
        if (*p == '\\')
            *p = '/';
    out = absolute;
}

// Keys are found in two steps: the name's hash leads to the path's hash, and that to a small
// integer. Registering a name again with the same path returns the key it already has; with a
// different path it returns -1 and changes nothing. The hashes ignore case, so names that differ
// only in case count as one.
int32_t ManifestInfo::RegisterPath(const char* name, const char* localPath)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    uint64_t nameKey = Kestrave::Util::FNV1a64NoCase(name);
    uint64_t pathKey = Kestrave::Util::FNV1a64NoCase(localPath);
    auto known = m_NameKeys.find(nameKey);
    if (known == m_NameKeys.end()) {
        m_NameKeys[nameKey] = pathKey;
        // The size is taken before the insertion, so with two paths in the table a new one gets
        // key 2. A path already present keeps its key, which lets several names share one.
        auto index = m_PathIndices.try_emplace(pathKey, static_cast<int32_t>(m_PathIndices.size()));
        return index.first->second;
    }
    if (known->second != pathKey)
        return -1;
    auto index = m_PathIndices.find(pathKey);
    return index == m_PathIndices.end() ? -1 : index->second;
}

// The text is tried as a registered path first, then as a known name, and only then made absolute
// by AddPathKey, so repeated lookups avoid the path work.
int32_t ManifestInfo::LookupPathKey(const char* path)
{
    Kestrave::Lock::AutoLock lock(m_Mutex);
    uint64_t key = Kestrave::Util::FNV1a64NoCase(path);
    auto index = m_PathIndices.find(key);
    if (index != m_PathIndices.end())
        return index->second;
    auto name = m_NameKeys.find(key);
    if (name != m_NameKeys.end()) {
        auto named = m_PathIndices.find(name->second);
        if (named != m_PathIndices.end())
            return named->second;
    }
    return AddPathKey(key, path);
}

// Takes no lock itself: the caller must hold m_Mutex, as LookupPathKey does. Returns -1 when the
// path cannot be made absolute, or when it is new and the keys are sealed.
int32_t ManifestInfo::AddPathKey(uint64_t nameKey, const char* name)
{
    char absolute[1024];
    if (!Kestrave::File::MakeAbsolutePath(name, absolute, sizeof(absolute), false))
        return -1;
    // Spellings of one path have to meet in one hash: "/data/Maps/" and "/data/maps" both end as
    // "/data/maps".
    Kestrave::Path::StripTrailingSeparator(absolute);
    Kestrave::String::ToLower(absolute);
    uint64_t pathKey = Kestrave::Util::FNV1a64NoCase(absolute);
    auto index = m_PathIndices.find(pathKey);
    int32_t key;
    // A known path still resolves after sealing; only new keys are refused. In the last branch the
    // right side of the assignment is evaluated first, so the new key is the count before the
    // insertion.
    if (index != m_PathIndices.end())
        key = index->second;
    else if (m_Sealed)
        return -1;
    else
        key = m_PathIndices[pathKey] = static_cast<int32_t>(m_PathIndices.size());
    // Remembers this spelling, so that the next lookup of it is answered from m_NameKeys. A
    // refused path returns earlier and leaves no entry.
    m_NameKeys[nameKey] = pathKey;
    return key;
}

bool ManifestInfo::ReadManifest(const char* location)
{
    if (Kestrave::URL::IsHttpUrl(location))
        return ReadIndirectFile(location);
    return Manifests::ReadDirectFile(this, location);
}

// The returned pointer shares ownership, so the callback stays valid for the caller even if the
// store goes away.
std::shared_ptr<Kestrave::URL::HttpCallback> ManifestInfo::CancelManifestDownload()
{
    m_DownloadCallback->Stop();
    return m_DownloadCallback;
}

// On true, m_DownloadBuffer holds text that passed ValidateMD5. A failed transfer and a failed
// check both lead to another try, whereas a stopped callback ends the loop at once.
bool ManifestInfo::DownloadIndirect(const char* url)
{
    Kestrave::URL::HttpCallback& callback = *m_DownloadCallback;
    for (int32_t attempt = 0; attempt < k_IndirectTries; ++attempt) {
        const uint64_t started = Kestrave::Time::GetTicksMs();
        // An empty server list means the URL is requested directly; otherwise the list's servers
        // are used for it.
        bool made = m_ServerList->IsEmpty()
                        ? Kestrave::URL::PlatformRequest(url, m_DownloadCallback)
                        : Kestrave::URL::DownloadFromServerList(m_ServerList, url,
                                                                m_DownloadCallback, 1000);
        // A blocking request that ran but failed answers false: it was made all the same.
        made = made || callback.m_Done;
        char text[1200];
        if (made) {
            if (callback.m_Stopped) {
                Kestrave::Debug::PushError(
                    0, "FileManifest::ReadIndirectFile - DownloadURL canceled", k_ManifestCategory);
                return false;
            }
            int32_t result = callback.m_Result;
            if (result != 0) {
                Kestrave::String::Format(text, "%s - HTTP Download failed for %s. Error Code: %d",
                                         "ReadIndirectFile", url, result);
                Kestrave::Debug::PushError(result, text, Transport::k_TransportCategory);
            } else {
                const std::string& data = m_DownloadBuffer->Text();
                if (Manifests::ValidateMD5(url, data.data(), static_cast<int32_t>(data.size())))
                    return true;
                Kestrave::String::Format(text, "%s - MD5 validation failed for %s",
                                         "ReadIndirectFile", url);
                Kestrave::Debug::PushError(0, text, k_ManifestCategory);
            }
        }
        // A blocking request that the server left unanswered for the whole time-out ends as
        // "no connection": that, too, is a time-out.
        const bool timedOut = callback.m_Result == Kestrave::URL::RESULT_TIMED_OUT ||
                              (callback.m_Result == Kestrave::URL::RESULT_NO_CONNECTION &&
                               Kestrave::Time::GetTicksMs() - started >= callback.m_Timeout);
        // The longer time-out applies to the tries that follow: from 60000 ms, one time-out gives
        // 120000 and a second 240000. Other failures leave it unchanged.
        if (timedOut)
            callback.m_Timeout *= 2;
        // The last try's result stays for the caller's reason; nothing follows it to wait for.
        if (attempt + 1 == k_IndirectTries)
            break;
        callback.m_Result = 0;
        callback.m_Stopped = false;
        // A leftover true would make the next try count as made even if its request never started.
        callback.m_Done = false;
        m_DownloadBuffer->Clear();
        usleep(100 * 1000);
    }
    return false;
}

// Resets the shared callback and buffer, fetches the text, then parses it. An installed download
// hook does the whole fetch in place of DownloadIndirect, so that function's retries and checksum
// test do not run.
bool ManifestInfo::ReadIndirectFile(const char* url)
{
    Kestrave::URL::HttpCallback& callback = *m_DownloadCallback;
    if (callback.m_Stopped)
        return false;
    callback.m_Result = 0;
    callback.m_Stopped = false;
    callback.m_Done = false;
    m_DownloadBuffer->Clear();
    Transport::DownloadHook hook = Transport::GetDownloadHook();
    bool fetched = hook ? hook(url, m_ServerList, m_DownloadCallback) != 0 : DownloadIndirect(url);
    if (!fetched) {
        char text[1200];
        int32_t result = callback.m_Result;
        // The result can be 0 on failure, for instance when the last try arrived whole but did not
        // pass the checksum test; the message then has no URL.
        if (result != 0)
            Kestrave::String::Format(
                text, "FileManifest::ReadIndirectFile - DownloadURL failed - %s", url);
        else
            Kestrave::String::Copy(
                text, "FileManifest::ReadIndirectFile - DownloadURL failed with no error",
                sizeof(text));
        Kestrave::Debug::PushError(result, text, k_ManifestCategory);
        return false;
    }
    // Parsing changes its buffer in place, and a nested manifest fetched meanwhile clears
    // m_DownloadBuffer, so the parser works on its own copy.
    std::string copy = m_DownloadBuffer->Text();
    // Must live until the parse has returned: its destructor lowers m_RemoteDepth again, which
    // ends the stricter rules for remote text.
    RemoteTextScope remote(this);
    return ReadDirectFileFromBuffer(copy.data(), static_cast<uint32_t>(copy.size()));
}

} // namespace Kestrave::Streaming
