// The streaming file layer: one layer of the core file stack that answers itself for the paths
// the manifest lists. Such a path opens as a streamed stream backed by a storage unit and its
// partial file (opened on the layers below, at the manifest entry's local path); reads go
// through the storage system, fetching absent chunks; the size and type come from the manifest;
// listings merge the manifest's names with the local ones; writes are refused. Every other path
// and every ordinary stream goes down to the layers below.
//
// The registry's mutex guards the open streams and their counts, never a partial file's open:
// opens of one file wait for each other on the unit's open mutex, while opens and closes of other
// files go on. Reads run concurrently on the storage unit's own locking.
//
// A stream may be open several times (one record, counted), and closes may come on any thread
// while the layer shuts down: the streams still open at a shutdown give their units up and are
// kept, and the layer stays on the stack, answering for them alone, until the last of their
// opens has been closed through it; only then is the record freed and the layer gone.
#pragma once

#include <cstdint>

#include "Packages/Streaming/Storage/StorageUnit.h"
#include "System/File/StackedFile.h"

namespace Kestrave::Streaming::FileStack_Streaming {

// What the streaming pointer of a streamed stream points at.
struct StreamingFileRecord
{
    Storage::StorageUnit* unit; // one reference
    int32_t pathKey;
    int32_t streamRefCount; // opens sharing the stream
};

// Pushes the layer on the root of the core file stack (unless a shutdown left it there for
// streams still open: that layer takes up its work again) and sets the core's streaming hooks.
void Install();
// Pops the layer when it is the root's top; then runs a Shutdown request through a free-standing
// copy of the layer, which empties the registry.
void Remove();
// Stops the queue and drops the manifest store when streaming is initialised; releases the unit
// of every registered stream, flushed first. A stream still open is reported (standard error and
// the error stack) and kept: its reads fail, its closes are counted as before, and the layer
// leaves the stack with its last close (at once when no stream is open). Nothing else of
// streaming is left behind: a new InitializeStreaming may follow.
void Shutdown();
bool IsStreamingFile(const char* path);

// The streamed record of a stream, null for an ordinary stream.
StreamingFileRecord* StreamingRecord(const File::StreamRecord* stream);
// A new reference to the stream's storage unit (release it), or null.
Storage::StorageUnit* AcquireUnit(const File::StreamRecord* stream);

// The layer's Open slot.
bool StreamingOpen(File::StackedFileRef* self, File::StackRequest* request);

} // namespace Kestrave::Streaming::FileStack_Streaming
