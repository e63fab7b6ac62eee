// State the streaming package's files share: the initialised flag, the installed queue and the
// layer's access to the manifest store.
#pragma once

#include <atomic>

#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/Requests/RequestQueue.h"
#include "Packages/Streaming/Storage/StorageUnit.h"

namespace Kestrave::Streaming {

// Set at the end of a successful InitializeStreaming, cleared when the layer shuts down.
extern constinit std::atomic<bool> g_StreamingInitialized;
// The installed queue; null before initialisation and after shutdown.
extern constinit std::atomic<IQueue*> g_DefaultQueue;

// A unit's answer on a range: 1 without unit, 0 without backing store, else the store's.
inline int32_t UnitRangeLocal(Storage::StorageUnit* unit, int64_t offset, int64_t amount)
{
    if (!unit)
        return 1;
    if (!unit->GetBackingStore())
        return 0;
    return unit->IsRangeLocal(offset, amount) ? 1 : 0;
}

// The manifest's available file entry for a path or a key, null when there is none.
Manifests::FileItem* FindStreamedFile(const char* path, int32_t* outKey);
Manifests::FileItem* FindStreamedFile(int32_t key);

} // namespace Kestrave::Streaming
