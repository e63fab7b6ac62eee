// FNV-1 and FNV-1a over bytes and terminated texts.
#include "Packages/Util/FNV.h"

#include <cstring>

namespace Kestrave::Util {
namespace {

// Computes FNV hashes through one template, Hash, whose parameters select the width, the order of
// the two steps and case folding. The public functions turn their input into a pointer and a
// length, with Count or TextLength giving 0 for null, and choose the start value. Since the result
// is just the running state, passing it as the seed of a further call with the same variant
// continues the hash over joined data.
inline uint8_t Upper(uint8_t c)
{
    return (c >= 'a' && c <= 'z') ? uint8_t(c - ('a' - 'A')) : c;
}

inline size_t Count(const void* data, int32_t length)
{
    return (data && length > 0) ? static_cast<size_t>(length) : 0;
}

inline size_t TextLength(const char* text)
{
    return text ? std::strlen(text) : 0;
}

// The multiplication wraps in the unsigned type H, which is the modulo 2^32 or 2^64 that FNV
// needs. With a length of 0 the loop never touches data, so null is allowed and the start value
// comes back unchanged.
template <typename H, H Prime, bool XorFirst, bool Fold>
H Hash(const void* data, size_t length, H hash)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t n = 0; n < length; ++n) {
        uint8_t c = Fold ? Upper(p[n]) : p[n];
        if (XorFirst) {
            hash ^= c;
            hash *= Prime;
        } else {
            hash *= Prime;
            hash ^= c;
        }
    }
    return hash;
}

constexpr auto Fnv1_32 = Hash<uint32_t, kFNV32Prime, false, false>;
constexpr auto Fnv1a_32 = Hash<uint32_t, kFNV32Prime, true, false>;
constexpr auto Fnv1a_32Fold = Hash<uint32_t, kFNV32Prime, true, true>;
constexpr auto Fnv1a_64 = Hash<uint64_t, kFNV64Prime, true, false>;
constexpr auto Fnv1a_64Fold = Hash<uint64_t, kFNV64Prime, true, true>;

} // namespace

uint32_t FNV1_32(const void* data, int32_t length, uint32_t seed)
{
    return Fnv1_32(data, Count(data, length), seed);
}

uint32_t FNV1_32(const char* text, uint32_t seed)
{
    return Fnv1_32(text, TextLength(text), seed);
}

uint32_t FNV1a_32(const void* data, int32_t length, uint32_t seed)
{
    return Fnv1a_32(data, Count(data, length), seed);
}

uint32_t FNV1a_32(const char* text, uint32_t seed)
{
    return Fnv1a_32(text, TextLength(text), seed);
}

uint32_t FNV1a_32(const void* data, int32_t length)
{
    return Fnv1a_32(data, Count(data, length), kFNV32OffsetBasis);
}

// Folding is to upper case, so the result equals FNV1a_32 of the upper-cased bytes: "aB" and "AB"
// both hash as "AB". Bytes outside 'a' to 'z' are hashed as they are.
uint32_t FNV1a32NoCase(const void* data, int32_t length)
{
    return Fnv1a_32Fold(data, Count(data, length), kFNV32OffsetBasis);
}

uint64_t FNV1a_64(const void* data, int32_t length, uint64_t seed)
{
    return Fnv1a_64(data, Count(data, length), seed);
}

uint64_t FNV1a_64(const char* text, uint64_t seed)
{
    return Fnv1a_64(text, TextLength(text), seed);
}

uint64_t FNV1a_64(const void* data, int32_t length)
{
    return Fnv1a_64(data, Count(data, length), kFNV64OffsetBasis);
}

uint64_t FNV1a_64(const char* text)
{
    return Fnv1a_64(text, TextLength(text), kFNV64OffsetBasis);
}

uint64_t FNV1a64NoCase(const void* data, int32_t length)
{
    return Fnv1a_64Fold(data, Count(data, length), kFNV64OffsetBasis);
}

uint64_t FNV1a64NoCase(const char* text)
{
    return Fnv1a_64Fold(text, TextLength(text), kFNV64OffsetBasis);
}

} // namespace Kestrave::Util
