// Intrusive reference counting: the RefCounted base and the RefPtr holder.
//
// A RefCounted object starts with a count of 0; its creator takes the first reference. Counts
// change atomically, so references may be taken and dropped on any thread; the release that
// brings the count to 0 deletes the object through its virtual destructor.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "System/Debug/Assert.h"

namespace Kestrave::Lock {

class RefCounted
{
public:
    RefCounted() : m_RefCount(0) {}
    // A copy is a new object: it starts without references.
    RefCounted(const RefCounted&) : m_RefCount(0) {}
    RefCounted& operator=(const RefCounted&) { return *this; }

    virtual ~RefCounted()
    {
        if (m_RefCount.load(std::memory_order_acquire) != 0)
            KESTRAVE_ASSERT_FAILED("m_RefCount==0", "");
    }

    void AddRef() { m_RefCount.fetch_add(1, std::memory_order_seq_cst); }

    // Drops one reference and deletes the object when it was the last; the new count.
    int32_t Release()
    {
        if (m_RefCount.load(std::memory_order_acquire) < 1)
            KESTRAVE_ASSERT_FAILED("m_RefCount>0", "");
        int32_t count = m_RefCount.fetch_sub(1, std::memory_order_seq_cst) - 1;
        if (count == 0)
            delete this;
        return count;
    }

    int32_t RefCount() const { return m_RefCount.load(std::memory_order_acquire); }

protected:
    std::atomic<int32_t> m_RefCount;
};

} // namespace Kestrave::Lock

namespace Kestrave::Jobs {

// Holds one reference to a RefCounted object (or nothing).
template <typename T> class RefPtr
{
public:
    RefPtr() : m_ptr(nullptr) {}
    RefPtr(T* object) : m_ptr(object)
    {
        if (m_ptr)
            m_ptr->AddRef();
    }
    RefPtr(const RefPtr& other) : RefPtr(other.m_ptr) {}
    RefPtr(RefPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}
    ~RefPtr()
    {
        if (m_ptr)
            m_ptr->Release();
    }

    // The new object gains its reference before the old one loses its own, so assigning the
    // held object to itself is safe.
    RefPtr& operator=(T* object)
    {
        if (object)
            object->AddRef();
        T* old = m_ptr;
        m_ptr = object;
        if (old)
            old->Release();
        return *this;
    }
    RefPtr& operator=(const RefPtr& other) { return *this = other.m_ptr; }
    RefPtr& operator=(RefPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = std::exchange(other.m_ptr, nullptr);
            if (old)
                old->Release();
        }
        return *this;
    }

    T* Get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    bool operator==(const RefPtr& other) const { return m_ptr == other.m_ptr; }
    bool operator==(const T* other) const { return m_ptr == other; }

private:
    T* m_ptr;
};

} // namespace Kestrave::Jobs
