// The backing store of a storage unit: the partial file of the unit's manifest entry.
#include "Packages/Streaming/Manifests/ManifestInfo.h"
#include "Packages/Streaming/PartialFiles/PartialFile.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "Packages/Streaming/PartialFiles/SplitPartialFile.h"
#include "Packages/Streaming/Storage/StorageTracker.h"
#include "System/Debug/ErrorStack.h"
#include "System/String/String.h"

namespace Kestrave::Storage {
namespace {

bool RefuseChunkSize(const char* path, int32_t unitChunkSize)
{
    char text[1200];
    String::Format(text, sizeof text,
                   "OpenBackingStore - the partial file's chunk size is not the storage unit's "
                   "%d - %s",
                   unitChunkSize, path);
    Debug::PushError(0, text, kStorageErrorCategory);
    return false;
}

} // namespace

bool OpenBackingStore(StorageUnit* unit, int32_t key, bool split, File::StackedFileRef* below,
                      File::PreallocParams* params)
{
    Streaming::ManifestInfo* store = Streaming::GetManifestInfo();
    const Streaming::Manifests::FileItem* file = store->FindFileItemByKey(key);
    if (!unit || !file)
        return false;
    // The entry's own spelling: path keys ignore case, the file system does not.
    const char* path = file->m_LocalPath.c_str();
    const int64_t size = file->m_Size;
    const int32_t version = Streaming::ManifestInfo::GetFileVersion(*file);
    if (!unit->MatchesFile(path, size, version)) {
        PartialFileBase* partial =
            split ? static_cast<PartialFileBase*>(
                        SplitPartialFile::Open(below, path, size, version, params))
                  : static_cast<PartialFileBase*>(
                        PartialFile::Open(below, path, size, version, params));
        if (!partial)
            return false;
        // Fetches and queued writes cut chunks in the unit's size: a store of another size
        // (made after the global size changed) cannot back the unit.
        if (partial->GetChunkSize() != unit->GetChunkSize()) {
            delete partial;
            return RefuseChunkSize(path, unit->GetChunkSize());
        }
        unit->SetBackingStore(partial, size);
    }
    unit->SetLogicalSize(size);
    unit->SetCacheSource();
    unit->SetHttpSource(key, size);
    return true;
}

} // namespace Kestrave::Storage
