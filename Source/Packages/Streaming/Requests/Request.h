// Asynchronous read requests of streamed files: the request record with its hand-kept reference
// count, the completion callback and the bookkeeping of the chunk writes a request waits for.
//
// A request's state is written by several threads without a lock and read after its event was
// signalled; the reference counts and the pending-write count are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kestrave/Lock.h"
#include "Packages/Streaming/Storage/StorageUnit.h"

namespace Kestrave::Streaming {

// Request states.
constexpr int32_t kRequestLocal = 1;   // the range is local: done
constexpr int32_t kRequestPending = 2; // chunks must be fetched
constexpr int32_t kRequestCanceled = 3;
constexpr int32_t kRequestFailed = 4;      // no storage unit, a bad range or a failed fetch pass
constexpr int32_t kRequestWriteFailed = 5; // a write of its chunks failed

// Told when a request ends: OnComplete runs when the callback's last reference goes, with the
// success flag true only when the request ended local.
class CompletionCallback
{
public:
    CompletionCallback() = default;
    virtual ~CompletionCallback() = default;
    CompletionCallback(const CompletionCallback&) = delete;
    CompletionCallback& operator=(const CompletionCallback&) = delete;

    virtual void OnComplete() = 0;

    void AddRef() { m_refCount.fetch_add(1); }
    // The last release calls OnComplete (which may delete the callback).
    void Release();

    std::atomic<bool> m_success{true};
    std::atomic<int32_t> m_refCount{0};
};

// An object a request owns and deletes with itself.
class RequestAttachment
{
public:
    virtual ~RequestAttachment() = default;
};

class Request : public Storage::StorageRequest
{
public:
    // The state comes from the unit (null: no unit): 4 without one, or for a range that ends past
    // its logical size; 2 without backing store; else 1 or 2 as the store has the range. One
    // reference, and one pending write when pending.
    Request(Storage::StorageUnit* unit, int64_t offset, int64_t amount);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void AddRef() { m_refcount.fetch_add(1); }
    // Asserts "m_refcount > 0"; the last release destroys the request.
    void Release();

    Storage::StorageUnit* Unit() const { return m_unit.Get(); }
    int32_t State() const { return m_state.load(); }
    void SetState(int32_t state) { m_state.store(state); }
    void Signal() { Kestrave::Lock::EventSet(&m_event); }
    bool Canceled() const { return m_canceled.load(); }

    // Attaches the callback with one reference of the request's own.
    void SetCallback(CompletionCallback* callback);
    void SetUserData(void* userData) { m_userData = userData; }
    void* UserData() const { return m_userData; }
    void SetAttachment(RequestAttachment* attachment);

    // The storage system's side.
    int64_t GetRequestOffset() const override { return m_offset; }
    int64_t GetRequestAmount() const override { return m_amount; }
    void AddPendingWrite() override;
    void PendingWriteDone(bool failed) override;

    const int64_t m_offset;
    const int64_t m_amount;
    std::atomic<int32_t> m_refcount{1};
    std::atomic<int32_t> m_pendingWrites{0};
    std::atomic<bool> m_canceled{false};
    Kestrave::Lock::Event m_event;

private:
    ~Request() override;

    Storage::StorageUnitRef m_unit;
    std::atomic<int32_t> m_state{kRequestFailed};
    CompletionCallback* m_callback = nullptr;
    void* m_userData = nullptr;
    RequestAttachment* m_attachment = nullptr;
};

// Called for every finished chunk write of the request and once by the queue when it is done
// with it: asserts "m_pendingWrites > 0"; a failure sets state 5; the last one sets state 1 when
// the range is local and signals; drops one reference.
void PendingWriteDone(Request* request, bool failed);
// The state after the event was signalled within the time, else 0.
int32_t WaitForRequest(Request* request, uint32_t milliseconds);
// Canceled flag, state 3, signal.
void CancelRequest(Request* request);

} // namespace Kestrave::Streaming
