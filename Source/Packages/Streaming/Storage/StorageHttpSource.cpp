// The remote source of a storage unit: a transfer of the file's bytes from its manifest entry's
// servers through the transport.
#include "Kestrave/Lock.h"
#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/Storage/StorageUnit.h"
#include "Packages/Streaming/Transport/Transport.h"

namespace Kestrave::Storage {
namespace {

// The manifest's server items count the servers chosen for the file's URL and lose their active
// flag after a failed fetch: that bookkeeping takes turns. The transfers themselves run at once,
// each on its own thread's download buffer and fetch sequence of the server list.
Lock::Mutex s_manifestMutex;

} // namespace

bool HttpSource::Read(void* buffer, int64_t offset, int32_t amount)
{
    Streaming::ManifestInfo* store = Streaming::GetManifestInfo();
    store->AddRef();
    bool ok = false;
    Streaming::Transport::TransferItem item;
    {
        Lock::AutoLock turn(s_manifestMutex);
        if (const Streaming::Manifests::FileItem* file = store->FindFileItemByKey(m_key)) {
            item.m_Transport = file->m_TransportItem;
            item.uncPath = store->GetFileUrl(m_key);
            item.m_Path = file->m_ServerPath + file->m_FileName;
            item.m_MaxRetry = store->GetMaxRetry(item.uncPath.c_str(), m_key);
            item.m_ServerList = store->m_ServerList;
            item.m_ServerList->AddRef();
        }
    }
    if (item.m_ServerList) {
        ok = Streaming::Transport::DispatchByScheme(item, buffer, m_fileSize, offset, amount);
        if (!ok) {
            Lock::AutoLock turn(s_manifestMutex);
            store->DeactivateServers(item.uncPath.c_str(), m_key);
        }
        item.m_ServerList->Release();
    }
    store->Release();
    return ok;
}

} // namespace Kestrave::Storage
