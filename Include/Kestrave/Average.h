// Running mean over the last N samples.
//
// Samples go into a ring of N slots; after each addition the mean of the slots filled so far is
// kept and returned. Integer samples are summed in 64 bits and the mean is the truncated
// quotient. No locks: the owner guards the average.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "System/Debug/Assert.h"

namespace Kestrave {

template <typename T> class Average
{
public:
    // A length below 1 fails "length > 0" and counts as 1.
    explicit Average(int32_t length) : m_length(length), m_count(0), m_average(T())
    {
        if (!(length > 0)) {
            KESTRAVE_ASSERT_FAILED("length > 0", "");
            m_length = 1;
        }
        m_values = new T[m_length]();
    }
    Average(const Average& other)
        : m_length(other.m_length), m_count(other.m_count), m_values(new T[other.m_length]),
          m_average(other.m_average)
    {
        std::copy(other.m_values, other.m_values + m_length, m_values);
    }
    Average& operator=(const Average& other)
    {
        if (this == &other)
            return *this;
        T* values = new T[other.m_length];
        std::copy(other.m_values, other.m_values + other.m_length, values);
        delete[] m_values;
        m_values = values;
        m_length = other.m_length;
        m_count = other.m_count;
        m_average = other.m_average;
        return *this;
    }
    ~Average() { delete[] m_values; }

    // Stores the sample in the next slot; the mean of the filled slots.
    T Add(const T& sample)
    {
        // Past the int32 range the count steps back by whole rings; the slot order is kept.
        if (m_count == INT32_MAX)
            m_count = m_length + m_count % m_length;
        m_values[m_count % m_length] = sample;
        ++m_count;

        int32_t filled = std::min(m_length, m_count);
        using Sum = std::conditional_t<std::is_integral_v<T>, int64_t, T>;
        Sum sum = Sum();
        for (int32_t n = 0; n < filled; ++n)
            sum += m_values[n];
        m_average = static_cast<T>(sum / static_cast<Sum>(filled));
        return m_average;
    }

    // A stored sample; an index outside 0 to length - 1 fails its assertion and answers a
    // scratch value.
    T& operator[](int32_t index)
    {
        if (!(index >= 0)) {
            KESTRAVE_ASSERT_FAILED("index >= 0", "");
            return Scratch();
        }
        if (!(index < m_length)) {
            KESTRAVE_ASSERT_FAILED("index < m_length", "");
            return Scratch();
        }
        return m_values[index];
    }

    T Value() const { return m_average; }
    int32_t Length() const { return m_length; }
    int32_t Count() const { return m_count; }

private:
    static T& Scratch()
    {
        static thread_local T scratch;
        scratch = T();
        return scratch;
    }

    int32_t m_length;
    int32_t m_count;
    T* m_values;
    T m_average;
};

} // namespace Kestrave
