// The remote source of a storage unit: a transfer of the file's bytes from its manifest entry's
// servers through the transport.
#include "Kestrave/Lock.h"
#include "Packages/Streaming/ManifestInfo.h"
#include "Packages/Streaming/StorageUnit.h"
#include "Packages/Streaming/Transport.h"

namespace Kestrave::Storage {
namespace {

// A server list serves one fetch at a time (its tried set belongs to the running fetch): the
// remote reads through the manifest's list take turns.
Lock::Mutex s_listMutex;

} // namespace

bool HttpSource::Read(void* buffer, int64_t offset, int32_t amount)
{
    Streaming::ManifestInfo* store = Streaming::GetManifestInfo();
    store->AddRef();
    bool ok = false;
    // The server choice counts uses in the manifest's server items: it takes the turn too.
    Lock::AutoLock turn(s_listMutex);
    if (const Streaming::Manifests::FileItem* file = store->FindFileItemByKey(m_key)) {
        Streaming::Transport::TransferItem item;
        item.m_Transport = file->m_TransportItem;
        item.uncPath = store->GetFileUrl(m_key);
        item.m_Path = file->m_ServerPath + file->m_FileName;
        item.m_MaxRetry = store->GetMaxRetry(item.uncPath.c_str(), m_key);
        item.m_ServerList = store->m_ServerList;
        item.m_ServerList->AddRef();
        ok = Streaming::Transport::DispatchByScheme(item, buffer, m_fileSize, offset, amount);
        if (!ok)
            store->DeactivateServers(item.uncPath.c_str(), m_key);
        item.m_ServerList->Release();
    }
    store->Release();
    return ok;
}

} // namespace Kestrave::Storage
