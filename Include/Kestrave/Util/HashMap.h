// Open-addressing hash map with linear probing over 64-bit string hashes.
//
// The map compares keys only: two texts whose keys collide are the same entry. Key 0 marks a free
// entry, which is why HashKey never answers 0. The capacity is 0 or a power of two of at least 8;
// an insertion grows the map when 3/4 of it is used, a removal shrinks it below 3/8, and a removal
// moves later entries of its probe run back so that every key stays findable. The value type is
// copied as bytes; a new entry's value is left for the caller to set. No locks: the owner guards
// the map.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "Packages/Util/Lookup.h"
#include "System/Debug/Assert.h"

namespace Kestrave::Util {

template <typename Value> class HashMap
{
    static_assert(std::is_trivially_copyable_v<Value>, "HashMap values are copied as bytes");

public:
    struct Entry
    {
        uint64_t key; // 0 = free
        Value value;
    };

    HashMap() : m_entries(nullptr), m_used(0), m_capacity(0) {}
    ~HashMap() { Clear(); }
    HashMap(const HashMap&) = delete;
    HashMap& operator=(const HashMap&) = delete;

    // lookup3's hashlittle2 of the text (seeds 2 and 1) as (second << 32 | first), low six bits
    // set.
    static uint64_t HashKey(const char* text)
    {
        uint32_t first = 2, second = 1;
        HashLittle2(text, text ? std::strlen(text) : 0, &first, &second);
        return (uint64_t(second) << 32 | first) | 0x3f;
    }

    // The value of the key's entry, inserted when absent.
    Value& operator[](uint64_t key)
    {
        if (key == 0) {
            KESTRAVE_ASSERT_FAILED("key != 0", "");
            return Scratch();
        }
        if (int64_t(m_used) >= int64_t(m_capacity) * 3 / 4) {
            int64_t grown = int64_t(m_capacity) * 2;
            Resize(grown < 8 ? 8 : grown > INT32_MAX ? INT32_MAX : int32_t(grown));
        }
        if (m_capacity == 0)
            return Scratch();

        int32_t index;
        if (Search(m_entries, m_capacity, key, &index))
            return m_entries[index].value;
        if (m_used >= m_capacity || index < 0) {
            KESTRAVE_ASSERT_FAILED("m_used < m_capacity", "");
            return Scratch();
        }
        m_entries[index].key = key;
        ++m_used;
        return m_entries[index].value;
    }

    // The key's entry index when present; when absent, the free entry where the search stopped
    // (-1 for an empty map).
    bool Find(uint64_t key, int32_t* index) const
    {
        int32_t found = -1;
        bool present = m_capacity > 0 && key != 0 && Search(m_entries, m_capacity, key, &found);
        if (index)
            *index = found;
        return present;
    }

    // Copies the value out (when out is not null) and removes the entry; false when absent.
    bool Remove(uint64_t key, Value* out)
    {
        int32_t index;
        if (!Find(key, &index))
            return false;
        if (out)
            *out = m_entries[index].value;
        m_entries[index].key = 0;
        --m_used;

        if (m_capacity > 8 && int64_t(m_used) < int64_t(m_capacity) * 3 / 8) {
            Resize(m_capacity / 2 > 8 ? m_capacity / 2 : 8);
            return true;
        }
        // Entries after the hole whose search now ends on it move into it.
        int32_t mask = m_capacity - 1;
        for (int32_t next = (index + 1) & mask; m_entries[next].key != 0;
             next = (next + 1) & mask) {
            int32_t stop;
            if (!Search(m_entries, m_capacity, m_entries[next].key, &stop)) {
                m_entries[stop] = m_entries[next];
                m_entries[next].key = 0;
            }
        }
        return true;
    }

    // Re-inserts every entry into a new array of the capacity rounded up to a power of two (at
    // least 8), which must exceed the entries in use.
    void Resize(int32_t capacity)
    {
        int32_t size = capacity;
        if (!(size > 0)) {
            KESTRAVE_ASSERT_FAILED("size > 0", "");
            return;
        }
        if (!(size > m_used)) {
            KESTRAVE_ASSERT_FAILED("size > m_used", "");
            return;
        }
        int64_t rounded = 8;
        while (rounded < size)
            rounded *= 2;
        if (rounded > (int64_t(1) << 30)) {
            KESTRAVE_ASSERT_FAILED("size <= 1 << 30", "");
            return;
        }
        size = static_cast<int32_t>(rounded);

        Entry* block = static_cast<Entry*>(std::malloc(sizeof(Entry) * size_t(size)));
        KESTRAVE_ASSERT_MSG(block != NULL, "Out of memory");
        if (!block)
            return;
        for (int32_t n = 0; n < size; ++n)
            block[n].key = 0;
        for (int32_t n = 0; n < m_capacity; ++n) {
            if (m_entries[n].key == 0)
                continue;
            int32_t index;
            bool found = Search(block, size, m_entries[n].key, &index);
            KESTRAVE_ASSERT(!found);
            block[index] = m_entries[n];
        }
        std::free(m_entries);
        m_entries = block;
        m_capacity = size;
    }

    // Frees the array; the map is empty with capacity 0.
    void Clear()
    {
        std::free(m_entries);
        m_entries = nullptr;
        m_used = 0;
        m_capacity = 0;
    }

    int32_t Used() const { return m_used; }
    int32_t Capacity() const { return m_capacity; }
    // The entry at an index from Find, or for walking all entries (free ones have key 0).
    const Entry& EntryAt(int32_t index) const { return m_entries[index]; }
    Value& ValueAt(int32_t index) { return m_entries[index].value; }

private:
    // Probes from the key's home position to the key or the first free entry.
    static bool Search(const Entry* entries, int32_t capacity, uint64_t key, int32_t* index)
    {
        int32_t mask = capacity - 1;
        int32_t n = static_cast<int32_t>(key & uint64_t(mask));
        for (int32_t steps = 0; steps < capacity; ++steps, n = (n + 1) & mask) {
            if (entries[n].key == key) {
                *index = n;
                return true;
            }
            if (entries[n].key == 0) {
                *index = n;
                return false;
            }
        }
        *index = -1; // full and absent
        return false;
    }

    // Where a refused insertion writes, so that the caller's reference stays valid.
    static Value& Scratch()
    {
        static thread_local Value scratch;
        return scratch;
    }

    Entry* m_entries;
    int32_t m_used;
    int32_t m_capacity;
};

} // namespace Kestrave::Util
