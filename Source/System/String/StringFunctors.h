// Comparison and hash functors for the core's containers (hash sets, hash maps, ordered maps).
//
// Each takes plain terminated strings, pointers to them (a null pointer stands for a null string)
// and standard strings, whose character data stands for the terminated string. Null sorts before
// every other string and equality with null is false, as in Kestrave::String. The hashes are
// 32-bit FNV-1a over the bytes before the terminator, widened to size_t; null hashes to the offset
// basis, as the empty string does.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "System/String/String.h"

namespace Kestrave::Util {

namespace System_StringFunctors {

constexpr uint32_t kFnvOffsetBasis = 0x811c9dc5u;
constexpr uint32_t kFnvPrime = 16777619u;

inline const char* Target(const char* const* p)
{
    return p ? *p : nullptr;
}

inline uint32_t Fnv1a(const char* s)
{
    uint32_t hash = kFnvOffsetBasis;
    if (s)
        for (; *s; ++s)
            hash = (hash ^ static_cast<unsigned char>(*s)) * kFnvPrime;
    return hash;
}

inline uint32_t Fnv1aNoCase(const char* s)
{
    uint32_t hash = kFnvOffsetBasis;
    if (s)
        for (; *s; ++s)
            hash =
                (hash ^ static_cast<uint32_t>(toupper(static_cast<unsigned char>(*s)))) * kFnvPrime;
    return hash;
}

} // namespace System_StringFunctors

// Strict ordering by strcmp: the same pointer is not less, null sorts first.
struct StrLess
{
    bool operator()(const char* a, const char* b) const
    {
        if (a == b || !b)
            return false;
        return !a || strcmp(a, b) < 0;
    }
    bool operator()(const char* const* a, const char* const* b) const
    {
        return (*this)(System_StringFunctors::Target(a), System_StringFunctors::Target(b));
    }
    bool operator()(const std::string& a, const std::string& b) const
    {
        return (*this)(a.c_str(), b.c_str());
    }
};

// Strict ordering by strcasecmp: the same pointer is not less, null sorts first.
struct StrLessNoCase
{
    bool operator()(const char* a, const char* b) const
    {
        if (a == b || !b)
            return false;
        return !a || strcasecmp(a, b) < 0;
    }
    bool operator()(const char* const* a, const char* const* b) const
    {
        return (*this)(System_StringFunctors::Target(a), System_StringFunctors::Target(b));
    }
    bool operator()(const std::string& a, const std::string& b) const
    {
        return (*this)(a.c_str(), b.c_str());
    }
};

struct StrEqual
{
    bool operator()(const char* a, const char* b) const { return String::Equal(a, b); }
    bool operator()(const char* const* a, const char* const* b) const
    {
        return String::Equal(System_StringFunctors::Target(a), System_StringFunctors::Target(b));
    }
    bool operator()(const std::string& a, const std::string& b) const
    {
        return String::Equal(a.c_str(), b.c_str());
    }
};

struct StrEqualNoCase
{
    bool operator()(const char* a, const char* b) const { return String::EqualNoCase(a, b); }
    bool operator()(const char* const* a, const char* const* b) const
    {
        return String::EqualNoCase(System_StringFunctors::Target(a),
                                   System_StringFunctors::Target(b));
    }
    bool operator()(const std::string& a, const std::string& b) const
    {
        return String::EqualNoCase(a.c_str(), b.c_str());
    }
};

struct StrHash
{
    size_t operator()(const char* s) const { return System_StringFunctors::Fnv1a(s); }
    size_t operator()(const char* const* s) const
    {
        return System_StringFunctors::Fnv1a(System_StringFunctors::Target(s));
    }
    size_t operator()(const std::string& s) const
    {
        return System_StringFunctors::Fnv1a(s.c_str());
    }
};

// FNV-1a over toupper of each byte: strings equal apart from case hash alike.
struct StrHashNoCase
{
    size_t operator()(const char* s) const { return System_StringFunctors::Fnv1aNoCase(s); }
    size_t operator()(const char* const* s) const
    {
        return System_StringFunctors::Fnv1aNoCase(System_StringFunctors::Target(s));
    }
    size_t operator()(const std::string& s) const
    {
        return System_StringFunctors::Fnv1aNoCase(s.c_str());
    }
};

// The pointer value itself: identity, not contents. For a standard string, the address of its
// character data.
struct PtrHash
{
    size_t operator()(const void* p) const { return reinterpret_cast<uintptr_t>(p); }
    size_t operator()(const std::string& s) const { return reinterpret_cast<uintptr_t>(s.c_str()); }
};

} // namespace Kestrave::Util
