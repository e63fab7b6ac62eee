// Little-endian loads and stores of on-disk integers, byte by byte, at any alignment: the archive
// format, the partial files and the patch formats all keep their integers so.
#pragma once

#include <cstdint>

namespace Kestrave::Util {

inline uint16_t LoadLE16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint64_t LoadLE64(const uint8_t* p)
{
    return uint64_t(LoadLE32(p)) | uint64_t(LoadLE32(p + 4)) << 32;
}

inline void StoreLE16(uint8_t* p, uint16_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}

inline void StoreLE32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

inline void StoreLE64(uint8_t* p, uint64_t value)
{
    StoreLE32(p, uint32_t(value));
    StoreLE32(p + 4, uint32_t(value >> 32));
}

} // namespace Kestrave::Util
