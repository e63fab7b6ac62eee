// The manifest store's loading with its fallback copy, the links made after a read, the server
// choice and the queries of the streaming package; and the process's store.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/Transport/StreamingStatistics.h"
#include "Packages/Streaming/Transport/Transport.h"
#include "System/Debug/ErrorStack.h"
#include "System/String/String.h"

namespace Kestrave::Streaming {
namespace {

// Reads a manifest, links the items it names to one another, and from then on answers where and
// how a file is fetched. A load runs through LoadManifest and LoadAndResolve: read, resolve, start
// the tracker, with the store cleared when a step fails. The queries then work on the same maps,
// files by path key and servers by name, and GetFileUrl joins a server drawn by ChooseServer to
// the file's path. The draws and deactivations change the server items, which GetStatisticsText
// reports. The mutex here guards only the pointer to the process's store, not the store's
// contents.
constexpr size_t k_MaxCandidates = 5;

ManifestInfo* s_Process = nullptr;
Kestrave::Lock::Mutex s_ProcessMutex;

void PushLinkError(const char* what, const std::string& item, const std::string& name)
{
    char text[1400];
    Kestrave::String::Format(text, "ManifestInfo::Resolve - %s %s names no item %s", what,
                             item.c_str(), name.c_str());
    Kestrave::Debug::PushError(0, text, k_ManifestCategory);
}

bool IsPrefixNoCase(const std::string& prefix, const char* text)
{
    // strncasecmp over zero characters answers 0, so an empty prefix matches every text but null.
    return text && strncasecmp(text, prefix.c_str(), prefix.size()) == 0;
}

} // namespace

ManifestInfo* GetManifestInfo()
{
    Kestrave::Lock::AutoLock lock(s_ProcessMutex);
    if (!s_Process) {
        s_Process = new ManifestInfo();
        // This reference belongs to the process and is dropped by ReleaseManifestInfo. The
        // returned pointer carries no reference of its own.
        s_Process->AddRef();
    }
    return s_Process;
}

void ReleaseManifestInfo()
{
    // The pointer is taken out under the lock but released after it, so the store's teardown does
    // not run with s_ProcessMutex held. A later GetManifestInfo makes a new store.
    ManifestInfo* store = nullptr;
    {
        Kestrave::Lock::AutoLock lock(s_ProcessMutex);
        store = s_Process;
        s_Process = nullptr;
    }
    if (store)
        store->Release();
}

bool LoadManifest(const char* location, const char* baseFolder, const char* fallbackPath)
{
    return GetManifestInfo()->LoadManifest(location, baseFolder, fallbackPath);
}

bool ManifestInfo::LoadManifest(const char* location, const char* baseFolder,
                                const char* fallbackPath)
{
    // A null location counts as success: nothing is read and the fallback is not tried.
    if (!location)
        return true;
    if (LoadAndResolve(location, baseFolder, false)) {
        // The copy is refreshed only from a manifest that was read and resolved, so a bad one
        // cannot replace it. A failed write does not fail the load.
        if (fallbackPath)
            Manifests::WriteManifestFile(this, fallbackPath);
        return true;
    }
    Clear();
    if (!fallbackPath)
        return false;
    return LoadAndResolve(fallbackPath, baseFolder, true);
}

bool ManifestInfo::LoadAndResolve(const char* location, const char* baseFolder, bool fromFallback)
{
    if (!location)
        return true;
    // A null baseFolder leaves the folder set before in place.
    if (baseFolder)
        m_BaseFolder = baseFolder;
    // The order matters: links need the items read, and the tracker starts only once every link
    // check has passed.
    if (!ReadManifest(location) || !Resolve() || !StartTracker()) {
        Clear();
        return false;
    }
    m_FromFallback = fromFallback;
    return true;
}

void ManifestInfo::AddServersToList()
{
    for (const auto& entry : m_Servers)
        m_ServerList->AddServer(entry.second.m_Location.c_str());
}

bool ManifestInfo::Resolve()
{
    // This comes before the link checks, so the servers are in the list even when Resolve then
    // fails.
    AddServersToList();
    // A broken link does not end the pass; each one is pushed as an error, so that one load
    // reports them all.
    bool ok = true;
    for (auto& entry : m_Files) {
        Manifests::FileItem& file = entry.second;
        // Files of size 0 get no links and cannot make the resolve fail.
        if (file.m_Size == 0)
            continue;
        if (!file.m_ServerPath.empty()) {
            auto path = m_ServerPaths.find(file.m_ServerPathName);
            if (path == m_ServerPaths.end()) {
                PushLinkError("file", file.m_ItemName, file.m_ServerPathName);
                ok = false;
            } else {
                file.m_ServerPath = path->second.m_Path;
            }
        }
        file.m_TransportItem = nullptr;
        if (!file.m_TransportName.empty()) {
            auto transport = m_Transports.find(file.m_TransportName);
            if (transport != m_Transports.end()) {
                // The pointer goes into m_Transports itself, so it holds only as long as that
                // element stays in the map.
                file.m_TransportItem = &transport->second;
            } else if (m_Version >= 2) {
                // Before version 2 an unknown transport name is tolerated, and the file simply
                // keeps a null transport.
                PushLinkError("file", file.m_ItemName, file.m_TransportName);
                ok = false;
            }
        }
    }
    for (auto& entry : m_Servers) {
        // The schedule is made from the slots each time: slots attached over an earlier link's
        // points shape a different day.
        if (!entry.second.m_TimeslotIds.empty())
            entry.second.m_Schedule = Manifests::ServerItem().m_Schedule;
        for (const std::string& id : entry.second.m_TimeslotIds) {
            auto slot = m_Timeslots.find(id);
            if (slot == m_Timeslots.end()) {
                PushLinkError("server", entry.first, id);
                ok = false;
            } else {
                Manifests::AttachTimeslot(entry.second, slot->second);
            }
        }
    }
    if (ok)
        m_Sealed = true;
    return ok;
}

// Draws one server at random, weighted by its usage at the present time of day. An empty name list
// means that every server is considered; names without a server are passed over.
std::string ManifestInfo::ChooseServer(const std::vector<std::string>& names)
{
    const Kestrave::Time::Timestamp now = Manifests::CurrentTimeOfDay();
    struct Candidate
    {
        Manifests::ServerItem* server;
        int64_t weight;
    };
    std::vector<Candidate> candidates;
    // Usages come from the manifest's text: five of them may sum past 32 bits.
    int64_t total = 0;
    auto consider = [&](Manifests::ServerItem& server) {
        const int32_t usage = Manifests::UsageAt(server, now);
        // Only the first five servers with a positive usage take part, in the order visited. A
        // name listed twice is entered twice, which doubles its weight and takes two of the five
        // places.
        if (usage > 0 && candidates.size() < k_MaxCandidates) {
            candidates.push_back({&server, usage});
            total += usage;
        }
    };
    if (names.empty()) {
        for (auto& entry : m_Servers)
            consider(entry.second);
    } else {
        for (const std::string& name : names) {
            auto found = m_Servers.find(name);
            if (found != m_Servers.end())
                consider(found->second);
        }
    }
    if (total == 0)
        return std::string();
    // The draw takes a 32-bit range: a larger total is scaled down, every weight staying 1 or
    // more (the divisor leaves room for that), so that the proportions hold to about one part in
    // 2^31.
    if (total > INT32_MAX) {
        // Five usages of 2147483647 sum to 10737418235, which gives a divisor of 6: each weight
        // becomes 357913941 and the new total 1789569705, within 32 bits. The k_MaxCandidates
        // taken off cover the weights raised from 0 to 1.
        const int64_t divisor = total / (INT32_MAX - static_cast<int64_t>(k_MaxCandidates)) + 1;
        total = 0;
        for (Candidate& candidate : candidates) {
            candidate.weight = std::max<int64_t>(1, candidate.weight / divisor);
            total += candidate.weight;
        }
    }
    const int64_t r = (*m_Random)(static_cast<int32_t>(total));
    int64_t running = 0;
    for (const Candidate& candidate : candidates) {
        running += candidate.weight;
        // With weights 10 and 30, r from 0 to 9 picks the first server and 10 to 39 the second.
        if (running > r) {
            ++candidate.server->m_UseCount;
            return candidate.server->m_Location;
        }
    }
    return std::string();
}

Manifests::FileItem* ManifestInfo::FindFileItemByKey(int32_t key)
{
    auto found = m_Files.find(key);
    // An item that exists but is not available is answered as if it were unknown.
    return found != m_Files.end() && found->second.m_Available ? &found->second : nullptr;
}

Manifests::FileItem* ManifestInfo::FindFileItem(const char* path)
{
    return FindFileItemByKey(LookupPathKey(path));
}

std::string ManifestInfo::GetFileUrl(int32_t pathKey)
{
    const Manifests::FileItem* file = FindFileItemByKey(pathKey);
    if (!file)
        return std::string();
    // Each call draws anew, so two calls for one file may name different servers. When no server
    // can be chosen, the answer is the path and file name alone.
    return ChooseServer(file->m_ValidServers) + file->m_ServerPath + file->m_FileName;
}

int32_t ManifestInfo::GetMaxRetry(const char* uncPath, int32_t pathKey)
{
    // The first server, in map order, whose location starts uncPath decides; an unknown file or an
    // unmatched path gets the 10 below.
    if (FindFileItemByKey(pathKey))
        for (const auto& entry : m_Servers)
            if (IsPrefixNoCase(entry.second.m_Location, uncPath))
                return entry.second.m_MaxRetry;
    return 10;
}

void ManifestInfo::DeactivateServers(const char* uncPath, int32_t pathKey)
{
    if (!FindFileItemByKey(pathKey))
        return;
    // Unlike GetMaxRetry this does not stop at the first match: every matching server that allows
    // it is disabled.
    for (auto& entry : m_Servers)
        if (IsPrefixNoCase(entry.second.m_Location, uncPath) && entry.second.m_CanDeactivate > 0)
            entry.second.m_Enabled = false;
}

std::string ManifestInfo::GetStatisticsText()
{
    char text[1200];
    Kestrave::String::Format(text, "b,%d", static_cast<int32_t>(GetStreamingRate()));
    std::string out = text;
    for (const auto& entry : m_Servers) {
        // Servers never chosen are left out. At a rate of 500, with one enabled server alpha
        // chosen 3 times, the text is b,500,alpha,3,1.
        if (entry.second.m_UseCount <= 0)
            continue;
        Kestrave::String::Format(text, ",%s,%d,%d", entry.first.c_str(), entry.second.m_UseCount,
                                 entry.second.m_Enabled ? 1 : 0);
        out += text;
    }
    return out;
}

Manifests::TransportItem* ManifestInfo::GetFileTransport(int32_t key)
{
    // Looks in m_Files directly, so it also answers for files that FindFileItemByKey hides as
    // unavailable.
    auto found = m_Files.find(key);
    return found == m_Files.end() ? nullptr : found->second.m_TransportItem;
}

Manifests::TransportItem* ManifestInfo::FindTransport(const char* name)
{
    auto found = m_Transports.find(name ? name : "");
    return found == m_Transports.end() ? nullptr : &found->second;
}

std::string ManifestInfo::GetParameter(const char* name) const
{
    auto found = m_Parameters.find(name ? name : "");
    // A missing parameter and one set to an empty value give the same answer.
    return found == m_Parameters.end() ? std::string() : found->second.m_Value;
}

void ManifestInfo::SetParameter(const char* name, const char* value)
{
    Manifests::ParameterItem item(name);
    item.m_Value = value ? value : "";
    // Replaces the whole item of that name, if there is one.
    m_Parameters[item.m_ItemName] = item;
}

std::string ManifestInfo::GetManifestDigests()
{
    // The joined text is built once and kept, so digests added afterwards show up only after
    // m_DigestText has been emptied.
    if (m_DigestText.empty()) {
        for (const Kestrave::Util::MD5Digest& digest : m_ManifestDigests) {
            // 32 hexadecimal digits and the terminating null.
            char digits[33];
            Kestrave::Util::MD5ToString(digest.bytes, digits, sizeof(digits));
            if (!m_DigestText.empty())
                m_DigestText += ';';
            m_DigestText += digits;
        }
    }
    return m_DigestText;
}

} // namespace Kestrave::Streaming
