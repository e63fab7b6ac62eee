// Read requests: construction from the storage unit's locality, references, completion and the
// pending-write bookkeeping.
#include "Packages/Streaming/Requests/Request.h"

#include "System/Debug/Assert.h"

namespace Kestrave::Streaming {

// Tracks a read request by two counts: references keep it alive, pending writes decide when it is
// finished. A pending request starts with one of each, AddPendingWrite raises both and
// PendingWriteDone lowers both. The last pending write settles the state and sets the event; the
// last reference destroys the request and gives back its callback reference, so a waiter can wake
// before OnComplete runs.
void CompletionCallback::Release()
{
    if (m_refCount.fetch_sub(1) == 1)
        OnComplete();
}

Request::Request(Storage::StorageUnit* unit, int64_t offset, int64_t amount)
    : m_offset(offset), m_amount(amount), m_unit(unit)
{
    int32_t state = kRequestFailed;
    if (unit) {
        if (offset < 0 || amount < 0 || offset + amount > unit->GetLogicalSize())
            state = kRequestFailed; // no pass could ever serve it
        else if (!unit->GetBackingStore())
            state = kRequestPending;
        else
            state = unit->IsRangeLocal(offset, amount) ? kRequestLocal : kRequestPending;
    }
    m_state = state;
    // This first count is the queue's hold: with two chunk writes added the count is 3, so writes
    // that finish early cannot complete the request while later chunks are still being fetched.
    if (state == kRequestPending)
        m_pendingWrites = 1;
}

Request::~Request()
{
    if (m_callback) {
        m_callback->m_success = State() == kRequestLocal;
        m_callback->Release();
    }
    delete m_attachment;
}

void Request::Release()
{
    const int32_t before = m_refcount.load();
    if (before <= 0) {
        KESTRAVE_ASSERT_FAILED("m_refcount > 0", "");
        return;
    }
    if (m_refcount.fetch_sub(1) == 1)
        delete this;
}

void Request::AddPendingWrite()
{
    AddRef();
    m_pendingWrites.fetch_add(1);
}

void Request::PendingWriteDone(bool failed)
{
    Streaming::PendingWriteDone(this, failed);
}

void Request::SetCallback(CompletionCallback* callback)
{
    // The new reference comes first, so setting the same callback again cannot drop its count to
    // zero and run OnComplete.
    if (callback)
        callback->AddRef();
    if (m_callback)
        m_callback->Release();
    m_callback = callback;
}

void Request::SetAttachment(RequestAttachment* attachment)
{
    delete m_attachment;
    m_attachment = attachment;
}

void PendingWriteDone(Request* request, bool failed)
{
    const int32_t before = request->m_pendingWrites.load();
    if (before <= 0) {
        KESTRAVE_ASSERT_FAILED("m_pendingWrites > 0", "");
        return;
    }
    if (failed)
        request->SetState(kRequestWriteFailed);
    // Locality decides last: a range that is local after all turns even a failed or canceled state
    // into local. The signal precedes Release, which may destroy the request.
    if (request->m_pendingWrites.fetch_sub(1) == 1) {
        Storage::StorageUnit* unit = request->Unit();
        if (unit && unit->IsRangeLocal(request->m_offset, request->m_amount))
            request->SetState(kRequestLocal);
        request->Signal();
    }
    request->Release();
}

int32_t WaitForRequest(Request* request, uint32_t milliseconds)
{
    if (!Kestrave::Lock::EventWaitTimeout(milliseconds, &request->m_event))
        return 0;
    return request->State();
}

void CancelRequest(Request* request)
{
    request->m_canceled = true;
    request->SetState(kRequestCanceled);
    request->Signal();
}

} // namespace Kestrave::Streaming
