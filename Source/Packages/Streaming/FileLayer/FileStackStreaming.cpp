// The streaming file layer: its handler table, opening and closing streamed streams, reads,
// refused writes, the open-stream registry and the layer's shutdown.
#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/FileLayer/FileStackStreamingSlots.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Packages/Streaming/FileLayer/ReadGate.h"
#include "Packages/Streaming/PartialFiles/PartialFile.h"
#include "Packages/Streaming/PartialFiles/PartialFileFooter.h"
#include "Packages/Streaming/PartialFiles/SplitPartialFile.h"
#include "Packages/Streaming/Storage/StorageTracker.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Streaming/StreamingInternal.h"
#include "Packages/Streaming/Transport/RunningTransfers.h"
#include "Packages/Streaming/Transport/Transport.h"
#include "System/Debug/ErrorStack.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace Kestrave::Streaming::FileStack_Streaming {

using File::StackedFileRef;
using File::StackRequest;
using File::StreamRecord;

namespace {

constexpr uint32_t kSplitPartialMode = 0x8000;

// The open streamed streams by manifest path key, and those a shutdown found open.
struct Registry
{
    std::mutex mutex;
    std::map<int32_t, StreamRecord*> streams;
    // Streams still open at a shutdown: they hold no unit any more, and each of their opens is
    // still closed through the layer, which stays on the stack until the last of them is freed.
    std::set<StreamRecord*> kept;
    bool layerKept = false; // the layer stayed on the stack for the kept streams
    // Last closes releasing their stream's unit now: a shutdown waits for them before the
    // manifest store (whose tracker the units belong to) goes.
    int32_t releasing = 0;
    std::condition_variable released;
};

// Made once, under the gate of a function-local static; emptied by Shutdown and kept for the next
// initialisation.
Registry& TheRegistry()
{
    static Registry* registry = new Registry();
    return *registry;
}

// One block: the stream record, the streaming record, the path's characters.
struct StreamedStream
{
    StreamRecord head;
    StreamingFileRecord record;
    char path[1];
};

StreamRecord* NewStream(const char* path)
{
    const size_t length = strlen(path);
    auto* block = static_cast<StreamedStream*>(calloc(1, sizeof(StreamedStream) + length));
    if (!block)
        return nullptr;
    memcpy(block->path, path, length + 1);
    block->head.path = block->path;
    block->head.streaming = &block->record;
    return &block->head;
}

void FreeStream(StreamRecord* stream)
{
    free(reinterpret_cast<StreamedStream*>(stream));
}

bool PushOpenError()
{
    Kestrave::Debug::PushError(
        0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
        Storage::kStorageErrorCategory);
    return false;
}

std::string OpenAtShutdownText(const char* path, int32_t opens)
{
    char text[1200];
    Kestrave::String::Format(text, sizeof text,
                             "FileStack_Streaming::Shutdown - %d open(s) never closed - %s", opens,
                             path ? path : "");
    return text;
}

// Under the registry's mutex: once no kept stream is left, the layer that stayed for them leaves
// the stack (when it is still the top; a layer below another stays and passes everything down,
// and the next initialisation takes it up again).
void DropKeptLayer(Registry& registry)
{
    if (!registry.layerKept || !registry.kept.empty())
        return;
    File::StackedFileRef top;
    File::GetFileStack(&top);
    if (top.Get() && top.Get()->kind == &File::FileStack_Streaming)
        File::PopFileLayer(&File::FileStack_Streaming);
    registry.layerKept = false;
}

bool HoldsStorageUnit(const StreamRecord* stream)
{
    const StreamingFileRecord* record = StreamingRecord(stream);
    return record && record->unit;
}

const File::FileInfo* StreamingInfo(const StreamRecord* stream)
{
    return StreamingRecord(stream) ? &stream->info : nullptr;
}

constexpr File::StreamingHooks kHooks = {&HoldsStorageUnit, &StreamingInfo};

bool LayerClose(StackedFileRef* self, StackRequest* request)
{
    StreamRecord* stream = request->stream;
    StreamingFileRecord* record = StreamingRecord(stream);
    if (!record) {
        // The flush before a close is for streamed streams: passed down for an ordinary one it
        // would sync every file closed while streaming runs (partial and lock files included),
        // where an explicit Flush asks for that.
        return PassDown(self, request);
    }
    if (GetFlushOnClose())
        File::Flush(stream);
    // The count, the registry and the shutdown's walk change under one mutex: the stream is
    // freed at its last close only, and never while a shutdown looks at it.
    Registry& registry = TheRegistry();
    Storage::StorageUnit* unit = nullptr;
    int keptDescriptor = -1;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (record->streamRefCount-- > 1)
            return true;
        auto found = registry.streams.find(record->pathKey);
        if (found != registry.streams.end() && found->second == stream)
            registry.streams.erase(found);
        if (registry.kept.erase(stream) != 0)
            keptDescriptor = stream->filefd;
        unit = std::exchange(record->unit, nullptr);
        if (unit)
            ++registry.releasing;
        DropKeptLayer(registry);
    }
    FreeStream(stream);
    if (keptDescriptor >= 0)
        close(keptDescriptor);
    if (unit) {
        unit->Release();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (--registry.releasing == 0)
            registry.released.notify_all();
    }
    return true;
}

bool LayerReadAt(StackedFileRef* self, StackRequest* request)
{
    if (!StreamingRecord(request->stream))
        return PassDown(self, request);
    // The read holds its pass and a reference to the unit until it has ended: a shutdown waits
    // for it before it releases the unit.
    ReadPass pass;
    if (!pass) {
        Kestrave::Debug::PushError(0, "FileStack_Streaming::ReadAt - streaming is shutting down",
                                   Storage::kStorageErrorCategory);
        return false;
    }
    Storage::StorageUnit* unit = AcquireUnit(request->stream);
    if (!unit)
        return false;
    int32_t amount = request->count;
    const bool ok = Storage::FetchData(unit, request->offset, &amount, request->buffer);
    unit->Release();
    if (ok)
        request->count = amount;
    return ok;
}

// Stream operations that a streamed stream cannot take.
bool RefuseStreamed(StackedFileRef* self, StackRequest* request)
{
    if (StreamingRecord(request->stream))
        return false;
    return PassDown(self, request);
}

bool LayerFlush(StackedFileRef* self, StackRequest* request)
{
    // A streamed stream has nothing of its own to flush (nor has no stream); an ordinary one goes
    // to its layer.
    if (!request->stream || StreamingRecord(request->stream))
        return true;
    return PassDown(self, request);
}

bool LayerShutdown(StackedFileRef* self, StackRequest* request)
{
    Shutdown();
    return PassDown(self, request);
}

} // namespace

StreamingFileRecord* StreamingRecord(const StreamRecord* stream)
{
    return stream ? static_cast<StreamingFileRecord*>(stream->streaming) : nullptr;
}

Storage::StorageUnit* AcquireUnit(const StreamRecord* stream)
{
    StreamingFileRecord* record = StreamingRecord(stream);
    if (!record)
        return nullptr;
    // The last close and the shutdown take the unit from the record under the registry's mutex.
    std::lock_guard<std::mutex> lock(TheRegistry().mutex);
    if (!record->unit)
        return nullptr;
    record->unit->AddRef();
    return record->unit;
}

// The registered stream of the key with its count raised, or null.
StreamRecord* ShareRegistered(Registry& registry, int32_t key)
{
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.streams.find(key);
    if (found == registry.streams.end())
        return nullptr;
    StreamingRecord(found->second)->streamRefCount++;
    return found->second;
}

bool StreamingOpen(StackedFileRef* self, StackRequest* request)
{
    int32_t key = -1;
    // An open passes the read gate as a read does: a shutdown waits for the opens in flight, so
    // that its walk finds every stream they register, and no open starts once it has begun.
    ReadPass pass;
    // A layer kept for the streams a shutdown found open streams nothing new.
    const Manifests::FileItem* entry =
        pass && g_StreamingInitialized ? FindStreamedFile(request->path, &key) : nullptr;
    if (!entry)
        return PassDown(self, request);

    Registry& registry = TheRegistry();
    if (StreamRecord* shared = ShareRegistered(registry, key)) {
        request->stream = shared;
        return true;
    }
    // The partial file's open may wait out another process's lock for a long time: it runs under
    // the unit's open mutex alone, so that opens and closes of other files go on.
    Storage::StorageUnitRef unit = Storage::GetStorageTracker()->GetOrCreateUnit(key);
    Kestrave::Lock::AutoLock opening(unit->GetOpenMutex());
    // Another open of the same file may have finished while this one waited.
    if (StreamRecord* shared = ShareRegistered(registry, key)) {
        request->stream = shared;
        return true;
    }

    StreamRecord* stream = NewStream(request->path);
    if (!stream)
        return false;
    const int64_t size = entry->m_Size;
    // An entry of no size is a directory; a negative size can have no partial file.
    if (size <= 0 ||
        !Storage::OpenBackingStore(unit.Get(), key, (request->mode & kSplitPartialMode) != 0,
                                   File::NextLayer(self), request->prealloc)) {
        FreeStream(stream);
        return PushOpenError();
    }

    StreamingFileRecord* record = StreamingRecord(stream);
    unit->AddRef();
    record->unit = unit.Get();
    record->pathKey = key;
    record->streamRefCount = 1;
    stream->mode = static_cast<int32_t>(request->mode);
    stream->filefd = 0;
    stream->info.name = stream->path;
    stream->info.size = size;
    stream->info.attributes = File::kAttributeNormal;
    stream->info.type = File::kTypeFile;
    stream->info.regular = true;
    stream->infoValid = true;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.streams[key] = stream;
    }
    request->stream = stream;
    return true;
}

void Install()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // A layer that a shutdown left on the stack for the streams still open takes up its work.
    File::StackedFileRef present;
    File::FindFileLayer(&present, &File::FileStack_Streaming);
    if (!present.Get())
        File::PushFileLayer(&File::FileStack_Streaming);
    registry.layerKept = false;
    File::s_streamingHooks.store(&kHooks, std::memory_order_release);
}

void Remove()
{
    File::StackedFileRef top;
    File::GetFileStack(&top);
    if (top.Get() && top.Get()->kind == &File::FileStack_Streaming)
        File::PopFileLayer(&File::FileStack_Streaming);
    // A free-standing layer with nothing below it: its Shutdown empties the registry.
    File::StackedFileRef alone;
    File::StackPush(&alone, &File::FileStack_Streaming);
    StackRequest request{};
    request.op = File::Op::Shutdown;
    File::StackCall(&alone, &request);
}

void Shutdown()
{
    const bool initialized = g_StreamingInitialized.exchange(false);
    // No new read starts; the transfers of the reads in flight are stopped, so that those reads
    // end (failing when they needed bytes not yet fetched), and nothing is released before they
    // have. Transfers come back afterwards unless they were disabled before.
    CloseReadGate();
    const bool transfersWereDisabled = Transport::TransfersDisabled();
    Transport::StopTransfers();
    if (initialized) {
        if (IQueue* queue = g_DefaultQueue.exchange(nullptr))
            queue->Stop();
    }
    WaitForReads();
    // Every open stream gives its unit up; the units go before the manifest store, whose tracker
    // they belong to. A stream still open is kept for its opens: their reads fail from now on,
    // and their closes still come through the layer, which stays on the stack until the last of
    // them has freed the stream (closes and this walk are exclusive under the registry's mutex).
    std::vector<Storage::StorageUnit*> units;
    std::vector<std::string> leftOpen;
    {
        Registry& registry = TheRegistry();
        std::unique_lock<std::mutex> lock(registry.mutex);
        for (auto& entry : registry.streams) {
            StreamRecord* stream = entry.second;
            StreamingFileRecord* record = StreamingRecord(stream);
            if (Storage::StorageUnit* unit = std::exchange(record->unit, nullptr))
                units.push_back(unit);
            leftOpen.push_back(OpenAtShutdownText(stream->path, record->streamRefCount));
            // Should a lower layer ever see the stream (a read or close that comes after the file
            // module's own shutdown at exit), it is a stream over the null device: its reads give
            // nothing and its close frees it. Its last close here closes that descriptor.
            stream->filefd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            registry.kept.insert(stream);
        }
        registry.streams.clear();
        // A last close that took its unit before this walk releases it before the store goes.
        registry.released.wait(lock, [&registry] { return registry.releasing == 0; });
        registry.layerKept = true;
        DropKeptLayer(registry);
    }
    for (Storage::StorageUnit* unit : units) {
        // Queued chunk writes reach the partial file before the unit can go; its last release
        // writes the locality and gives the lock back.
        unit->Flush();
        unit->Release();
    }
    // A stream its opener never closed has been released all the same; it is reported.
    for (const std::string& text : leftOpen) {
        fprintf(stderr, "%s\n", text.c_str());
        Kestrave::Debug::PushError(0, text.c_str(), Storage::kStorageErrorCategory);
    }
    // The store's tracker stops the storage thread once every unit's writes are done.
    if (initialized)
        ReleaseManifestInfo();
    File::s_streamingHooks.store(nullptr, std::memory_order_release);
    if (!transfersWereDisabled)
        Transport::SetTransfersDisabled(false);
    OpenReadGate();
}

bool IsStreamingFile(const char* path)
{
    return path && g_StreamingInitialized && FindStreamedFile(path, nullptr);
}

} // namespace Kestrave::Streaming::FileStack_Streaming

namespace Kestrave::File {

namespace {

constexpr StackOps MakeStreamingTable()
{
    namespace Layer = Kestrave::Streaming::FileStack_Streaming;
    StackOps table{};
    table.handlers[Op::Close / 8] = &Layer::LayerClose;
    table.handlers[Op::ProcessDirFast / 8] = &Layer::LayerProcessDirFast;
    table.handlers[Op::GetFileType / 8] = &Layer::LayerGetFileType;
    table.handlers[Op::Flush / 8] = &Layer::LayerFlush;
    table.handlers[Op::GetFileInfo / 8] = &Layer::LayerGetFileInfo;
    for (int64_t op : {Op::GetPos, Op::SetCacheMode, Op::SetEOF, Op::SetAttributes, Op::SetPos,
                       Op::SetSparse, Op::ZeroRange, Op::Read, Op::Write, Op::WriteAt})
        table.handlers[op / 8] = &Layer::RefuseStreamed;
    table.handlers[Op::Open / 8] = &Layer::StreamingOpen;
    table.handlers[Op::ReadAt / 8] = &Layer::LayerReadAt;
    table.handlers[Op::Delete / 8] = &Layer::LayerDelete;
    table.handlers[Op::Shutdown / 8] = &Layer::LayerShutdown;
    return table;
}

} // namespace

// Null slots fall through to the layer below, which is passing down.
const StackOps FileStack_Streaming = MakeStreamingTable();

} // namespace Kestrave::File
