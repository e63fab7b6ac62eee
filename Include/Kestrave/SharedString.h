// Reference-counted immutable string.
//
// An owning string keeps its characters in a heap block laid out as an int32 reference count,
// the characters and a terminator; copies share the block. A borrowing string only keeps the
// caller's pointer, and its copies borrow the same characters. Counts are not atomic: a string
// and its copies are used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "System/Memory/Memory.h"

namespace Kestrave {

class SharedString
{
public:
    struct BorrowTag
    {};
    struct AdoptTag
    {};
    static constexpr BorrowTag kBorrow{};
    static constexpr AdoptTag kAdopt{};

    static constexpr size_t kMaxLength = 2147483646;

    // The empty string; owns nothing.
    SharedString() : m_str(Empty()), m_block(nullptr) {}
    // Owning copies of a text (null gives an empty owned string) or of a string's characters.
    explicit SharedString(const char* text) : SharedString()
    {
        MakeBlock(text, text ? std::strlen(text) : 0);
    }
    explicit SharedString(const std::string& text) : SharedString()
    {
        MakeBlock(text.data(), text.size());
    }
    // Borrowing: keeps the caller's pointer, which must outlive every copy (null borrows "").
    SharedString(const char* text, BorrowTag) : m_str(text ? text : Empty()), m_block(nullptr) {}
    SharedString(const std::string& text, BorrowTag) : m_str(text.c_str()), m_block(nullptr) {}
    // Takes over a block laid out as above without changing its count.
    SharedString(int32_t* block, AdoptTag)
        : m_str(block ? reinterpret_cast<const char*>(block + 1) : Empty()), m_block(block)
    {}

    SharedString(const SharedString& other) : m_str(other.m_str), m_block(other.m_block)
    {
        if (m_block)
            ++*m_block;
    }
    SharedString& operator=(const SharedString& other)
    {
        if (this == &other)
            return *this;
        if (other.m_block)
            ++*other.m_block;
        int32_t* old = m_block;
        m_str = other.m_str;
        m_block = other.m_block;
        ReleaseBlock(old);
        return *this;
    }
    ~SharedString() { ReleaseBlock(m_block); }

    const char* c_str() const { return m_str; }
    size_t Length() const { return m_str ? std::strlen(m_str) : 0; }
    // The owning block, or null for a borrowing or default string.
    const int32_t* Block() const { return m_block; }

private:
    static const char* Empty() { return ""; }

    void MakeBlock(const char* text, size_t length)
    {
        if (length > kMaxLength)
            length = kMaxLength;
        int32_t* block = static_cast<int32_t*>(Memory::Allocate(
            static_cast<uint32_t>(length + 8), 0, __FILE__, __LINE__, "SharedString"));
        if (!block)
            return; // the out-of-memory assertion has been reported; stay empty
        *block = 1;
        char* characters = reinterpret_cast<char*>(block + 1);
        if (length > 0)
            std::memcpy(characters, text, length);
        characters[length] = '\0';
        m_block = block;
        m_str = characters;
    }

    static void ReleaseBlock(int32_t* block)
    {
        if (block && --*block == 0)
            Memory::Free(block, 0, __FILE__, __LINE__, "SharedString");
    }

    const char* m_str;
    int32_t* m_block;
};

} // namespace Kestrave
