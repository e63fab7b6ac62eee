// lookup2: Bob Jenkins' 1996 hash over bytes, 12 bytes a round.
#include <cstring>

#include "Packages/Util/Lookup.h"

namespace Kestrave::Util {
namespace {

// clang-format off
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    // Each statement changes one value using the other two, with unsigned wraparound. The order
    // and the shift counts define the hash, so changing either changes the results.
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}
// clang-format on

inline uint8_t Identity(uint8_t c)
{
    return c;
}

inline uint8_t Lower(uint8_t c)
{
    // Only the 26 ASCII capitals change ('K', 0x4B, becomes 0x6B); bytes from 0x80 up pass
    // through, whatever the locale.
    return (c >= 'A' && c <= 'Z') ? uint8_t(c + ('a' - 'A')) : c;
}

// Read is applied to every input byte, in whole blocks and tail alike, so both variants share one
// body.
template <uint8_t (*Read)(uint8_t)>
uint32_t Hash(const void* data, uint32_t length, uint32_t initval)
{
    const uint8_t* k = static_cast<const uint8_t*>(data);
    if (!k)
        length = 0;
    // Assembled by shifts, so alignment and the machine's byte order do not matter: bytes 01 02 03
    // 04 give 0x04030201.
    auto word = [](const uint8_t* p) {
        return uint32_t(Read(p[0])) | uint32_t(Read(p[1])) << 8 | uint32_t(Read(p[2])) << 16 |
               uint32_t(Read(p[3])) << 24;
    };

    uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initval;
    uint32_t left = length;
    while (left >= 12) {
        a += word(k);
        b += word(k + 4);
        c += word(k + 8);
        Mix(a, b, c);
        k += 12;
        left -= 12;
    }

    // The full length, not the remainder, so inputs differing only in trailing zero bytes still
    // enter the last mix differently.
    c += length;
    // The low byte of c holds the length, so the tail's bytes for c start one byte up.
    switch (left) {
    // With 5 bytes left, entry is at case 5: k[4] goes into b, then k[3] down to k[0] into a.
    case 11:
        c += uint32_t(Read(k[10])) << 24;
        [[fallthrough]];
    case 10:
        c += uint32_t(Read(k[9])) << 16;
        [[fallthrough]];
    case 9:
        c += uint32_t(Read(k[8])) << 8;
        [[fallthrough]];
    case 8:
        b += uint32_t(Read(k[7])) << 24;
        [[fallthrough]];
    case 7:
        b += uint32_t(Read(k[6])) << 16;
        [[fallthrough]];
    case 6:
        b += uint32_t(Read(k[5])) << 8;
        [[fallthrough]];
    case 5:
        b += Read(k[4]);
        [[fallthrough]];
    case 4:
        a += uint32_t(Read(k[3])) << 24;
        [[fallthrough]];
    case 3:
        a += uint32_t(Read(k[2])) << 16;
        [[fallthrough]];
    case 2:
        a += uint32_t(Read(k[1])) << 8;
        [[fallthrough]];
    case 1:
        a += Read(k[0]);
        break;
    default:
        break;
    }
    // Runs even with no tail, so an empty input is mixed once too.
    Mix(a, b, c);
    return c;
}

} // namespace

uint32_t Lookup2(const void* data, uint32_t length, uint32_t initval)
{
    return Hash<Identity>(data, length, initval);
}

uint32_t Lookup2(const char* text, uint32_t initval)
{
    // The terminating zero is not hashed.
    return Hash<Identity>(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, initval);
}

uint32_t Lookup2NoCase(const void* data, uint32_t length, uint32_t initval)
{
    return Hash<Lower>(data, length, initval);
}

} // namespace Kestrave::Util
