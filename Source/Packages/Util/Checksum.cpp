// Thin wrappers over zlib's checksums.
#include "Packages/Util/Checksum.h"

#include <zlib.h>

namespace Kestrave::Util {

uint32_t Adler32(const void* data, int32_t length, uint32_t seed)
{
    // zlib answers its start value for a null buffer, whatever the seed; keep the seed instead.
    if (!data || length <= 0)
        return seed;
    return static_cast<uint32_t>(
        adler32(seed, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

uint32_t Adler32Combine(uint32_t adler1, uint32_t adler2, int64_t length2)
{
    return static_cast<uint32_t>(adler32_combine(adler1, adler2, static_cast<z_off_t>(length2)));
}

uint32_t CRC32(const void* data, int32_t length, uint32_t seed)
{
    if (!data || length <= 0)
        return seed;
    return static_cast<uint32_t>(
        crc32(seed, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

} // namespace Kestrave::Util
