// The request queue: the interface every queue offers and the default one, which serves pending
// requests first in, first out on its own thread ("StreamingProcessThread") or on the caller of
// Drain. A request whose fetch pass fails stays at the head and is tried again after a pause
// that grows from 50 ms to 2 s; Stop or a cancel of that request ends the pause at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "Kestrave/Lock.h"
#include "Packages/Streaming/Requests/Request.h"
#include "System/Thread/Thread.h"

namespace Kestrave::Streaming {

class IQueue
{
public:
    virtual ~IQueue() = default;
    virtual void Submit(Request* request) = 0;
    // Requests whose range is already local.
    virtual void SubmitLocal(Request* request) = 0;
    // Requests that cannot be served.
    virtual void SubmitUnavailable(Request* request) = 0;
    virtual bool Start(bool paused) = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void Drain() = 0;
};

// The list, its thread and the flags of a BasicQueue.
class RequestProcessor
{
public:
    RequestProcessor() = default;
    ~RequestProcessor();
    RequestProcessor(const RequestProcessor&) = delete;
    RequestProcessor& operator=(const RequestProcessor&) = delete;

    // One step on the request at the head; false when the list was empty.
    bool Step();
    // Waits until there is work; false when stopped.
    bool WaitForWork();
    bool Empty();
    // Cancels and releases every queued request.
    void Clear();

    std::deque<Request*> m_list; // one reference each
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stop{false};
    Kestrave::Lock::Event m_event;
    Kestrave::Thread::ThreadRecord* m_thread = nullptr;
    Kestrave::Lock::Mutex m_mutex;     // guards m_list
    Kestrave::Lock::Mutex m_stepMutex; // one step at a time

private:
    // Sleeps the pause before the next try of a failing head request, in short steps; ends early
    // on Stop or when the request is canceled.
    void PauseBeforeRetry(Request* request);
    uint32_t m_retryPauseMs = 0;
};

class BasicQueue : public IQueue
{
public:
    BasicQueue() = default;
    ~BasicQueue() override;

    void Submit(Request* request) override;
    void SubmitLocal(Request* request) override;
    void SubmitUnavailable(Request* request) override;
    // Creates the processor and its thread on first use; clears the stop flag an earlier Stop
    // left, so a stopped queue can be started again.
    bool Start(bool paused) override;
    void Stop() override;
    void Pause() override;
    void Resume() override;
    void Drain() override;

private:
    Kestrave::Lock::Mutex m_mutex; // guards the processor's life
    // One Start or Stop at a time: a Start waits until a Stop has joined the old thread. Never
    // taken by the processor's thread, so a Stop may join it while holding this mutex.
    Kestrave::Lock::Mutex m_controlMutex;
    RequestProcessor* m_processor = nullptr;
};

} // namespace Kestrave::Streaming
