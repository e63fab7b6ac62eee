// The public read requests, the locality queries of streamed files and the installed queue's
// controls.
#include "Packages/Streaming/FileLayer/FileStackStreaming.h"
#include "Packages/Streaming/Storage/StorageTracker.h"
#include "Packages/Streaming/Streaming.h"
#include "Packages/Streaming/StreamingInternal.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Streaming {
namespace {

// One hour for each wait; with four waits that all run out, a synchronous read can block its
// thread for up to four hours.
constexpr uint32_t kSyncWaitMs = 3600000;
constexpr int32_t kSyncWakeUps = 4;

// A request on the stream's unit (none for an ordinary stream).
Request* NewRequest(File::StreamRecord* stream, int64_t offset, int64_t amount, bool* streamed)
{
    Storage::StorageUnit* unit = FileStack_Streaming::AcquireUnit(stream);
    *streamed = unit != nullptr;
    // The request is built while the acquired reference is still held. Released first, the unit
    // could lose its last reference and be destroyed before the request takes its own.
    auto* request = new Request(unit, offset, amount);
    if (unit)
        unit->Release(); // the request holds its own
    return request;
}

// The path's unit, empty when it has none yet.
Storage::StorageUnitRef FindUnit(const char* path)
{
    // A null path ends here too: the look-up finds no entry for it, so the tracker is not asked.
    int32_t key = -1;
    if (!FindStreamedFile(path, &key))
        return Storage::StorageUnitRef();
    return Storage::GetStorageTracker()->FindUnit(key);
}

// The path's unit, made when missing; empty for a path the manifest does not list.
Storage::StorageUnitRef GetUnit(const char* path)
{
    int32_t key = -1;
    if (!FindStreamedFile(path, &key))
        return Storage::StorageUnitRef();
    return Storage::GetStorageTracker()->GetOrCreateUnit(key);
}

} // namespace

// The request's state is read once and picks exactly one of the three submit calls. Without a
// queue no request is made and the answer stays false.
bool ReadAsync(File::StreamRecord* stream, int64_t offset, int64_t amount,
               CompletionCallback* callback, void* userData)
{
    // Held for the whole call, so that the success flag can still be written at the end, after the
    // request has been released.
    if (callback)
        callback->AddRef();
    bool answer = false;
    if (IQueue* queue = g_DefaultQueue) {
        bool streamed = false;
        Request* request = NewRequest(stream, offset, amount, &streamed);
        request->SetCallback(callback);
        request->SetUserData(userData);
        switch (request->State()) {
        case kRequestLocal:
            queue->SubmitLocal(request);
            answer = true;
            break;
        case kRequestPending:
            queue->Submit(request);
            answer = true;
            break;
        default:
            queue->SubmitUnavailable(request);
            answer = !streamed; // an ordinary file counts as done
            break;
        }
        request->Release();
    }
    if (callback) {
        if (!answer)
            callback->m_success = false;
        callback->Release();
    }
    return answer;
}

// Waits on the calling thread. A canceled request also answers true, so for a read that had to
// wait, only the status tells delivered bytes (0) from a read given up (1).
bool ReadSync(File::StreamRecord* stream, int64_t offset, int64_t amount, int32_t* outStatus,
              void* userData)
{
    IQueue* queue = g_DefaultQueue;
    if (!queue)
        return false;
    bool streamed = false;
    Request* request = NewRequest(stream, offset, amount, &streamed);
    request->SetUserData(userData);
    bool answer = false;
    const int32_t state = request->State();
    if (state == kRequestLocal) {
        queue->SubmitLocal(request);
        answer = true;
    } else if (state == kRequestPending) {
        queue->Submit(request);
        int32_t wakeUps = 0;
        for (;;) {
            const int32_t seen = WaitForRequest(request, kSyncWaitMs);
            const int32_t now = request->State();
            // Local ends the loop only when the wait itself answered non-zero; canceled and
            // write-failed end it whatever the wait said. Any other wake-up uses up one of the
            // four: after three that leave the request pending the count is 3, and the fourth
            // makes it 4 and cancels.
            if ((seen != 0 && now == kRequestLocal) || now == kRequestCanceled ||
                now == kRequestWriteFailed)
                break;
            if (++wakeUps >= kSyncWakeUps) {
                CancelRequest(request);
                break;
            }
        }
        // Read afresh, because the cancel above may have changed the state since the loop last
        // looked.
        const int32_t end = request->State();
        answer = end == kRequestLocal || end == kRequestCanceled;
        // A failed write gives status 2 and the answer false.
        if (outStatus)
            *outStatus = end == kRequestLocal                                  ? 0
                         : (end == kRequestPending || end == kRequestCanceled) ? 1
                                                                               : 2;
    } else {
        queue->SubmitUnavailable(request);
        answer = !streamed;
        if (outStatus)
            *outStatus = streamed ? 2 : 0;
    }
    request->Release();
    return answer;
}

// Answered from the manifest alone, without looking up or making a unit. With a null outSize it
// only tells whether the path is listed; on false the size is left untouched.
bool GetStreamedFileSize(const char* path, int64_t* outSize)
{
    if (!path || !g_StreamingInitialized)
        return false;
    const Manifests::FileItem* entry = FindStreamedFile(path, nullptr);
    if (!entry)
        return false;
    if (outSize)
        *outSize = entry->m_Size;
    return true;
}

// The order of the checks matters: before initialisation even a null path gives 1, not -1. The
// look-up makes no unit, so a listed file that has none yet also counts as local.
int32_t IsStreamedRangeLocal(const char* path, int64_t offset, int64_t amount)
{
    if (!g_StreamingInitialized)
        return 1;
    if (!path)
        return -1;
    if (amount == 0)
        return 1;
    Storage::StorageUnitRef unit = FindUnit(path);
    return UnitRangeLocal(unit.Get(), offset, amount);
}

int64_t GetLocalAmount(File::StreamRecord* stream, int64_t offset, int64_t amount)
{
    Storage::StorageUnit* unit = FileStack_Streaming::AcquireUnit(stream);
    if (!unit)
        return -1;
    // Worked out before the release below, which may drop the last reference and destroy the unit.
    const int64_t local = unit->GetBackingStore() ? unit->GetLocalAmount(offset, amount) : 0;
    unit->Release();
    return local;
}

// The record's unit only supplies the logical size here; the overload called with it takes its own
// reference for the query. A file of 1000 bytes is asked for offset 0, amount 1000.
int64_t GetLocalAmount(File::StreamRecord* stream)
{
    FileStack_Streaming::StreamingFileRecord* record = FileStack_Streaming::StreamingRecord(stream);
    if (!record || !record->unit)
        return -1;
    return GetLocalAmount(stream, 0, record->unit->GetLogicalSize());
}

// A path the manifest does not list gives 0, where the stream overloads give -1 for a missing
// unit.
int64_t GetLocalAmount(const char* path, int64_t offset, int64_t amount)
{
    if (!path)
        return amount;
    Storage::StorageUnitRef unit = GetUnit(path);
    if (!unit || !unit->GetBackingStore())
        return 0;
    return unit->GetLocalAmount(offset, amount);
}

// False for a null or unlisted path and for a unit without backing store; the store is then not
// asked.
bool MarkPathRangeRemote(const char* path, int64_t offset, int64_t amount)
{
    Storage::StorageUnitRef unit = GetUnit(path);
    return unit && unit->GetBackingStore() && unit->MarkRemote(offset, amount);
}

void PauseDefaultQueue()
{
    // The shared pointer is loaded once, so the check and the call see the same queue even if the
    // installed one is replaced or cleared in between.
    IQueue* queue = g_DefaultQueue;
    if (!queue) {
        KESTRAVE_ASSERT_FAILED("g_DefaultQueue", "");
        return;
    }
    queue->Pause();
}

void ResumeDefaultQueue()
{
    IQueue* queue = g_DefaultQueue;
    if (!queue) {
        KESTRAVE_ASSERT_FAILED("g_DefaultQueue", "");
        return;
    }
    queue->Resume();
}

// Without a queue this does nothing and raises no assertion, unlike pause and resume.
void DrainDefaultQueue()
{
    if (IQueue* queue = g_DefaultQueue)
        queue->Drain();
}

} // namespace Kestrave::Streaming
