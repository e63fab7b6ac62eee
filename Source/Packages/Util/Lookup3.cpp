// lookup3: Bob Jenkins' 2006 hashes (hashword, hashword2, hashlittle, hashlittle2, hashbig).
//
// Whole words are read when the input is aligned, but every load goes through memcpy and the last
// block is read byte by byte: the results are the published ones and no byte past the end of the
// input is ever touched.
#include <bit>
#include <cstring>

#include "Packages/Util/Lookup.h"

namespace Kestrave::Util {
namespace {

constexpr bool kLittleEndian = std::endian::native == std::endian::little;
constexpr bool kBigEndian = std::endian::native == std::endian::big;

inline uint32_t Rot(uint32_t x, int k)
{
    return (x << k) | (x >> (32 - k));
}

// clang-format off
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= Rot(c, 4);  c += b;
    b -= a; b ^= Rot(a, 6);  a += c;
    c -= b; c ^= Rot(b, 8);  b += a;
    a -= c; a ^= Rot(c, 16); c += b;
    b -= a; b ^= Rot(a, 19); a += c;
    c -= b; c ^= Rot(b, 4);  b += a;
}

inline void Final(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= Rot(b, 14);
    a ^= c; a -= Rot(c, 11);
    b ^= a; b -= Rot(a, 25);
    c ^= b; c -= Rot(b, 16);
    a ^= c; a -= Rot(c, 4);
    b ^= a; b -= Rot(a, 14);
    c ^= b; c -= Rot(b, 24);
}
// clang-format on

// Loads of one 32-bit block word in little-endian order, by the input's alignment.
struct LoadWords
{
    static uint32_t Load(const uint8_t* p)
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
};
struct LoadHalves
{
    static uint32_t Load(const uint8_t* p)
    {
        uint16_t lo, hi;
        std::memcpy(&lo, p, 2);
        std::memcpy(&hi, p + 2, 2);
        return uint32_t(lo) | uint32_t(hi) << 16;
    }
};
struct LoadBytes
{
    static uint32_t Load(const uint8_t* p)
    {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
};
// Big-endian order for hashbig.
struct LoadWordsBig
{
    static uint32_t Load(const uint8_t* p)
    {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
};
struct LoadBytesBig
{
    static uint32_t Load(const uint8_t* p)
    {
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    }
};

// Mixes every 12-byte block but the last (which may be whole) into a, b, c; leaves k on the last
// block and returns its length (0 to 12).
template <class Loader>
size_t Blocks(const uint8_t*& k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c)
{
    while (length > 12) {
        a += Loader::Load(k);
        b += Loader::Load(k + 4);
        c += Loader::Load(k + 8);
        Mix(a, b, c);
        length -= 12;
        k += 12;
    }
    return length;
}

// Adds the last block (1 to 12 bytes) in little-endian order; false for an empty one.
bool TailLittle(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c)
{
    switch (length) {
    case 12:
        c += uint32_t(k[11]) << 24;
        [[fallthrough]];
    case 11:
        c += uint32_t(k[10]) << 16;
        [[fallthrough]];
    case 10:
        c += uint32_t(k[9]) << 8;
        [[fallthrough]];
    case 9:
        c += k[8];
        [[fallthrough]];
    case 8:
        b += uint32_t(k[7]) << 24;
        [[fallthrough]];
    case 7:
        b += uint32_t(k[6]) << 16;
        [[fallthrough]];
    case 6:
        b += uint32_t(k[5]) << 8;
        [[fallthrough]];
    case 5:
        b += k[4];
        [[fallthrough]];
    case 4:
        a += uint32_t(k[3]) << 24;
        [[fallthrough]];
    case 3:
        a += uint32_t(k[2]) << 16;
        [[fallthrough]];
    case 2:
        a += uint32_t(k[1]) << 8;
        [[fallthrough]];
    case 1:
        a += k[0];
        return true;
    default:
        return false;
    }
}

bool TailBig(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c)
{
    switch (length) {
    case 12:
        c += k[11];
        [[fallthrough]];
    case 11:
        c += uint32_t(k[10]) << 8;
        [[fallthrough]];
    case 10:
        c += uint32_t(k[9]) << 16;
        [[fallthrough]];
    case 9:
        c += uint32_t(k[8]) << 24;
        [[fallthrough]];
    case 8:
        b += k[7];
        [[fallthrough]];
    case 7:
        b += uint32_t(k[6]) << 8;
        [[fallthrough]];
    case 6:
        b += uint32_t(k[5]) << 16;
        [[fallthrough]];
    case 5:
        b += uint32_t(k[4]) << 24;
        [[fallthrough]];
    case 4:
        a += k[3];
        [[fallthrough]];
    case 3:
        a += uint32_t(k[2]) << 8;
        [[fallthrough]];
    case 2:
        a += uint32_t(k[1]) << 16;
        [[fallthrough]];
    case 1:
        a += uint32_t(k[0]) << 24;
        return true;
    default:
        return false;
    }
}

// The body of hashlittle and hashlittle2 after the start values are set; false when the input
// was empty (the final mix is skipped then).
bool Little(const void* data, size_t length, uint32_t& a, uint32_t& b, uint32_t& c)
{
    const uint8_t* k = static_cast<const uint8_t*>(data);
    uintptr_t address = reinterpret_cast<uintptr_t>(k);
    if (kLittleEndian && (address & 3) == 0)
        length = Blocks<LoadWords>(k, length, a, b, c);
    else if (kLittleEndian && (address & 1) == 0)
        length = Blocks<LoadHalves>(k, length, a, b, c);
    else
        length = Blocks<LoadBytes>(k, length, a, b, c);
    if (!TailLittle(k, length, a, b, c))
        return false;
    Final(a, b, c);
    return true;
}

// The word loop of hashword and hashword2.
void Words(const uint32_t* k, size_t count, uint32_t& a, uint32_t& b, uint32_t& c)
{
    while (count > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        Mix(a, b, c);
        count -= 3;
        k += 3;
    }
    switch (count) {
    case 3:
        c += k[2];
        [[fallthrough]];
    case 2:
        b += k[1];
        [[fallthrough]];
    case 1:
        a += k[0];
        Final(a, b, c);
        break;
    default:
        break;
    }
}

} // namespace

uint32_t HashWord(const uint32_t* words, size_t count, uint32_t initval)
{
    if (!words)
        count = 0;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + (static_cast<uint32_t>(count) << 2) + initval;
    Words(words, count, a, b, c);
    return c;
}

void HashWord2(const uint32_t* words, size_t count, uint32_t* pc, uint32_t* pb)
{
    if (!words)
        count = 0;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + static_cast<uint32_t>(count << 2) + *pc;
    c += *pb;
    Words(words, count, a, b, c);
    *pc = c;
    *pb = b;
}

uint32_t HashLittle(const void* data, size_t length, uint32_t initval)
{
    if (!data)
        length = 0;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
    Little(data, length, a, b, c);
    return c;
}

void HashLittle2(const void* data, size_t length, uint32_t* pc, uint32_t* pb)
{
    if (!data)
        length = 0;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + *pc;
    c += *pb;
    Little(data, length, a, b, c);
    *pc = c;
    *pb = b;
}

uint32_t HashBig(const void* data, size_t length, uint32_t initval)
{
    if (!data)
        length = 0;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeef + static_cast<uint32_t>(length) + initval;
    const uint8_t* k = static_cast<const uint8_t*>(data);
    if (kBigEndian && (reinterpret_cast<uintptr_t>(k) & 3) == 0)
        length = Blocks<LoadWordsBig>(k, length, a, b, c);
    else
        length = Blocks<LoadBytesBig>(k, length, a, b, c);
    if (TailBig(k, length, a, b, c))
        Final(a, b, c);
    return c;
}

} // namespace Kestrave::Util
