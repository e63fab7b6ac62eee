// Little-endian loads and stores of the archive format over unaligned byte buffers, and the byte
// copies of its packed arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace System_SFile {

inline uint16_t LoadLE16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t LoadLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p)
{
    return uint64_t(LoadLE32(p)) | (uint64_t(LoadLE32(p + 4)) << 32);
}
inline void StoreLE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v)
{
    StoreLE32(p, uint32_t(v));
    StoreLE32(p + 4, uint32_t(v >> 32));
}

// memcpy that also takes the null pointers of empty arrays.
inline void CopyBytes(void* dest, const void* source, size_t length)
{
    if (length != 0)
        std::memcpy(dest, source, length);
}

} // namespace System_SFile
