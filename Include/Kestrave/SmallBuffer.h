// Array with N elements of inline storage that moves to the heap when it grows beyond N.
//
// Sizes up to N live in the inline array; a larger size gets a heap array of exactly that size
// (reallocated on every change of a size above N). Resizing keeps the first min(old, new)
// elements; elements beyond them are not initialised. No locks: the owner guards the buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace Kestrave {

template <typename T, size_t N> class SmallBuffer
{
public:
    SmallBuffer() : m_size(0), m_data(m_inline) {}
    explicit SmallBuffer(uint64_t size) : SmallBuffer() { Resize(size); }
    ~SmallBuffer()
    {
        if (!IsInline())
            delete[] m_data;
    }
    // The data pointer may point into the object itself: copies would share or lose it.
    SmallBuffer(const SmallBuffer&) = delete;
    SmallBuffer& operator=(const SmallBuffer&) = delete;

    void Resize(uint64_t newSize)
    {
        uint64_t keep = std::min(m_size, newSize);
        if (newSize > N) {
            if (newSize == m_size)
                return;
            T* array = new T[newSize];
            std::copy(m_data, m_data + keep, array);
            if (!IsInline())
                delete[] m_data;
            m_data = array;
        } else if (!IsInline()) {
            std::copy(m_data, m_data + keep, m_inline);
            delete[] m_data;
            m_data = m_inline;
        }
        m_size = newSize;
    }

    uint64_t Size() const { return m_size; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    T& operator[](size_t index) { return m_data[index]; }
    const T& operator[](size_t index) const { return m_data[index]; }
    bool IsInline() const { return m_data == m_inline; }

private:
    uint64_t m_size;
    T* m_data;
    T m_inline[N];
};

} // namespace Kestrave
