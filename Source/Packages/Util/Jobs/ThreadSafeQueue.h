// A double-ended queue whose every operation holds the queue's own mutex, so that producer and
// consumer threads may share it. The job system keeps its pending jobs and finished results in
// such queues.
#pragma once

#include <cstddef>
#include <deque>

#include "Kestrave/Lock.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Util {

template <typename T> class ThreadSafeQueue
{
public:
    ThreadSafeQueue() = default;
    virtual ~ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;

    virtual void Push(const T& value)
    {
        Lock::AutoLock lock(m_mutex);
        m_queue.push_back(value);
    }
    // The first element; the reference stays valid only while the caller holds m_mutex and
    // nobody pops it. On an empty queue, the assertion and a default value.
    virtual T& Front()
    {
        Lock::AutoLock lock(m_mutex);
        if (m_queue.empty()) {
            KESTRAVE_ASSERT_FAILED("!m_queue.empty()", "");
            m_none = T();
            return m_none;
        }
        return m_queue.front();
    }
    // Takes the first element into out; false when empty.
    virtual bool TryPop(T& out)
    {
        Lock::AutoLock lock(m_mutex);
        if (m_queue.empty())
            return false;
        out = m_queue.front();
        m_queue.pop_front();
        return true;
    }
    // Drops the first element; false when empty.
    virtual bool Pop()
    {
        Lock::AutoLock lock(m_mutex);
        if (m_queue.empty())
            return false;
        m_queue.pop_front();
        return true;
    }
    size_t Size()
    {
        Lock::AutoLock lock(m_mutex);
        return m_queue.size();
    }
    bool Empty() { return Size() == 0; }
    // Drops every element.
    void Clear()
    {
        Lock::AutoLock lock(m_mutex);
        m_queue.clear();
    }

    // Recursive: a caller may hold it across several operations.
    Lock::Mutex m_mutex;

private:
    std::deque<T> m_queue;
    T m_none{};
};

} // namespace Kestrave::Util
