// The default request queue and its processing thread.
#include "Packages/Streaming/Requests/RequestQueue.h"

#include <algorithm>

#include "Packages/Streaming/Storage/StorageUnit.h"

namespace Kestrave::Streaming {
namespace {

// Serves queued requests one fetch pass at a time. Submit appends a request with a reference and,
// unless paused, sets the event; the thread alternates WaitForWork and Step, and Step keeps a
// request at the head until its last pass is done or it is canceled. Its chunk writes may finish
// later, so leaving the list is not yet completion. Stop raises the flag, joins the thread and
// only then cancels what is left.
constexpr uint32_t kWaitStepMs = 100;
constexpr uint32_t kFirstRetryPauseMs = 50;
constexpr uint32_t kLongestRetryPauseMs = 2000;
constexpr uint32_t kPauseStepMs = 10;

uint32_t ProcessThread(void* parameter)
{
    auto* processor = static_cast<RequestProcessor*>(parameter);
    while (!processor->m_stop) {
        if (processor->WaitForWork())
            processor->Step();
    }
    return 0;
}

} // namespace

RequestProcessor::~RequestProcessor()
{
    Clear();
}

bool RequestProcessor::Empty()
{
    Kestrave::Lock::AutoLock lock(m_mutex);
    return m_list.empty();
}

void RequestProcessor::Clear()
{
    // Waits for a running step, which uses the head without m_mutex. The list is then swapped out
    // because a release can run a completion callback that submits again, and Submit needs
    // m_mutex.
    Kestrave::Lock::AutoLock stepLock(m_stepMutex);
    std::deque<Request*> list;
    {
        Kestrave::Lock::AutoLock lock(m_mutex);
        list.swap(m_list);
    }
    // Nothing serves them any more: a synchronous reader waiting on one returns (canceled).
    for (Request* request : list) {
        CancelRequest(request);
        request->Release();
    }
}

bool RequestProcessor::WaitForWork()
{
    if (m_stop)
        return false;
    if (!m_paused && !Empty())
        return true;
    // A timeout rechecks only the stop flag, not the list, so whoever adds work or resumes must
    // set the event.
    for (;;) {
        if (!Kestrave::Lock::EventWaitTimeout(kWaitStepMs, &m_event)) {
            if (m_stop)
                return false;
            continue;
        }
        if (m_stop)
            return false;
        if (m_paused)
            continue;
        return !Empty();
    }
}

void RequestProcessor::PauseBeforeRetry(Request* request)
{
    // Doubles from 50: 100, 200, 400, 800, 1600, then 2000 instead of 3200. Step resets it to 0
    // after a successful pass or a canceled head.
    m_retryPauseMs = m_retryPauseMs == 0 ? kFirstRetryPauseMs
                                         : std::min(m_retryPauseMs * 2, kLongestRetryPauseMs);
    for (uint32_t slept = 0; slept < m_retryPauseMs && !m_stop && !request->Canceled();
         slept += kPauseStepMs)
        Kestrave::Thread::Sleep(kPauseStepMs);
}

bool RequestProcessor::Step()
{
    // The queue's thread and a caller of Drain take turns: one step at a time.
    Kestrave::Lock::AutoLock stepLock(m_stepMutex);
    Request* head = nullptr;
    {
        // The mutex is held only to peek, so Submit can append during a long transfer. The head
        // stays listed, and the list's reference keeps it alive.
        Kestrave::Lock::AutoLock lock(m_mutex);
        if (m_list.empty())
            return false;
        head = m_list.front();
    }
    auto removeHead = [this, head] {
        Kestrave::Lock::AutoLock lock(m_mutex);
        if (!m_list.empty() && m_list.front() == head)
            m_list.pop_front();
    };
    // CancelRequest has already signalled, so the pending-write hold is not settled here; only the
    // list's reference goes.
    if (head->Canceled()) {
        removeHead();
        m_retryPauseMs = 0;
        head->Release();
        return true;
    }
    Storage::StorageUnit* unit = head->Unit();
    // 0 means no pass is left, 1 that the request stays at the head for another pass, and 2 that
    // the pass failed.
    const int32_t answer = unit ? unit->ReadRequest(head) : 2;
    if (answer == 2) {
        // Waiters wake with the failed state although the request stays queued; a later pass can
        // still end it as local.
        head->SetState(kRequestFailed);
        head->Signal();
        PauseBeforeRetry(head);
        return true;
    }
    m_retryPauseMs = 0;
    if (answer == 0) {
        // Unlisted first, since PendingWriteDone may destroy the request.
        removeHead();
        // The list's reference goes with the queue's working hold.
        PendingWriteDone(head, false);
    }
    return true;
}

BasicQueue::~BasicQueue()
{
    Stop();
    delete m_processor;
}

bool BasicQueue::Start(bool paused)
{
    Kestrave::Lock::AutoLock control(m_controlMutex);
    Kestrave::Lock::AutoLock lock(m_mutex);
    if (!m_processor)
        m_processor = new RequestProcessor();
    if (!m_processor->m_thread) {
        m_processor->m_stop = false;
        if (!Kestrave::Thread::Create(&ProcessThread, m_processor, &m_processor->m_thread,
                                      "StreamingProcessThread", 0, 0)) {
            delete m_processor;
            m_processor = nullptr;
            return false;
        }
    }
    m_processor->m_paused = paused;
    if (!paused)
        Kestrave::Lock::EventSet(&m_processor->m_event);
    return true;
}

void BasicQueue::Stop()
{
    Kestrave::Lock::AutoLock control(m_controlMutex);
    RequestProcessor* processor = nullptr;
    Kestrave::Thread::ThreadRecord* thread = nullptr;
    {
        Kestrave::Lock::AutoLock lock(m_mutex);
        if (!m_processor)
            return;
        processor = m_processor;
        // The flag is set before the event, so the thread it wakes finds the flag and leaves its
        // loop.
        processor->m_stop = true;
        Kestrave::Lock::EventSet(&processor->m_event);
        thread = processor->m_thread;
        processor->m_thread = nullptr;
    }
    // Joined and cleared without the queue mutex: a request finishing on the thread (or here)
    // may submit its next one, which takes that mutex.
    if (thread) {
        Kestrave::Thread::Join(thread);
        Kestrave::Thread::Release(thread);
    }
    processor->Clear();
}

void BasicQueue::Pause()
{
    Kestrave::Lock::AutoLock lock(m_mutex);
    if (m_processor)
        m_processor->m_paused = true;
}

void BasicQueue::Resume()
{
    Kestrave::Lock::AutoLock lock(m_mutex);
    if (!m_processor)
        return;
    m_processor->m_paused = false;
    Kestrave::Lock::EventSet(&m_processor->m_event);
}

void BasicQueue::Submit(Request* request)
{
    Kestrave::Lock::AutoLock lock(m_mutex);
    request->AddRef();
    if (!m_processor) {
        // Never started: nothing will serve it.
        request->Release();
        return;
    }
    {
        Kestrave::Lock::AutoLock listLock(m_processor->m_mutex);
        m_processor->m_list.push_back(request);
    }
    // While paused the event stays unset; Resume sets it.
    if (!m_processor->m_paused)
        Kestrave::Lock::EventSet(&m_processor->m_event);
}

void BasicQueue::SubmitLocal(Request* request)
{
    request->AddRef();
    request->Release();
}

void BasicQueue::SubmitUnavailable(Request* request)
{
    request->AddRef();
    request->Release();
}

void BasicQueue::Drain()
{
    RequestProcessor* processor = nullptr;
    {
        Kestrave::Lock::AutoLock lock(m_mutex);
        processor = m_processor;
    }
    // Ignores the paused flag and returns once the list is empty; a head that keeps failing is
    // retried here, pauses included.
    while (processor && processor->Step()) {
    }
}

} // namespace Kestrave::Streaming
